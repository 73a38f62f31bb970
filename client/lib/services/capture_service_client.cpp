#include "services/capture_service_client.h"

#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include "messages/ipc.h"
#include "platform/net/sock_diag.h"
#include "services/clock.h"

namespace app {

QByteArray frameCommand(const QByteArray& body) {
  QByteArray frame(4, '\0');
  qToLittleEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
  return frame + body;
}

CaptureServiceClient::CaptureServiceClient(quint16 port, QObject* parent) : QObject(parent), port_(port) {
  connect(&socket_, &QTcpSocket::connected, this, [this] {
    sockaddr_in listener{};
    listener.sin_family = AF_INET;
    listener.sin_port = htons(port_);
    listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool root = platform::net::expect_root_listener(listener).ok();
    if (!root) socket_.abort();
    finishConnect(root);
  });
  connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    if (!connecting_.empty()) finishConnect(false);
  });
}

CaptureServiceClient::~CaptureServiceClient() {
  if (connectTimer_ != 0) Clock::instance().cancel(connectTimer_);
}

bool CaptureServiceClient::isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

void CaptureServiceClient::connectToService(std::function<void(bool)> done) {
  if (isConnected()) {
    done(true);
    return;
  }
  connecting_.push_back(std::move(done));
  if (connecting_.size() > 1) return;
  connectTimer_ = Clock::instance().callLater(kConnectTimeoutMs, this, [this] {
    connectTimer_ = 0;
    socket_.abort();
    finishConnect(false);
  });
  socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
}

void CaptureServiceClient::finishConnect(bool ok) {
  if (connectTimer_ != 0) {
    Clock::instance().cancel(connectTimer_);
    connectTimer_ = 0;
  }
  auto waiting = std::move(connecting_);
  connecting_.clear();
  for (auto& w : waiting) w(ok);
}

void CaptureServiceClient::shutdownService(std::function<void()> done) {
  if (!isConnected()) {
    done();
    return;
  }
  std::string body = ipc::encode_command(ipc::cmd::ShutdownService{});
  socket_.write(frameCommand(QByteArray::fromStdString(body)));
  socket_.flush();
  // The reply is only waited for: a Pong, an Error, a close or nothing in 2 s all end it.
  struct Wait {
    bool ended = false;
    std::uint64_t timer = 0;
    QMetaObject::Connection read, closed;
    std::function<void()> done;
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  auto end = [this, wait] {
    if (wait->ended) return;
    wait->ended = true;
    if (wait->timer != 0) Clock::instance().cancel(wait->timer);
    disconnect(wait->read);
    disconnect(wait->closed);
    wait->done();
  };
  wait->read = connect(&socket_, &QTcpSocket::readyRead, this, [this, end] {
    if (socket_.bytesAvailable() < 4) return;
    QByteArray head = socket_.peek(4);
    quint32 length = qFromLittleEndian<quint32>(head.constData());
    if (static_cast<quint64>(socket_.bytesAvailable()) < 4 + static_cast<quint64>(length)) return;
    socket_.read(4 + static_cast<qint64>(length));
    end();
  });
  wait->closed = connect(&socket_, &QTcpSocket::disconnected, this, end);
  wait->timer = Clock::instance().callLater(kShutdownReplyMs, this, [wait, end] {
    wait->timer = 0;
    end();
  });
}

void CaptureServiceClient::disconnectFromService() { socket_.abort(); }

}  // namespace app
