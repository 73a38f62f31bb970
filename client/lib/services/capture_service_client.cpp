#include "services/capture_service_client.h"

#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>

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
  QObject::connect(&socket_, &QTcpSocket::connected, this, [this] {
    sockaddr_in listener{};
    listener.sin_family = AF_INET;
    listener.sin_port = htons(port_);
    listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool root = platform::net::expect_root_listener(listener).ok();
    if (!root) socket_.abort();
    finishConnect(root);
  });
  QObject::connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    if (connecting_) finishConnect(false);
  });
}

CaptureServiceClient::~CaptureServiceClient() {
  if (connectTimer_ != 0) Clock::instance().cancel(connectTimer_);
}

bool CaptureServiceClient::isConnected() const { return socket_.state() == QAbstractSocket::ConnectedState; }

Future<bool> CaptureServiceClient::connect() {
  if (isConnected()) return completedFuture(true);
  if (connecting_) return connecting_->future();
  connecting_.emplace();
  Future<bool> running = connecting_->future();
  connectTimer_ = Clock::instance().callLater(kConnectTimeoutMs, this, [this] {
    connectTimer_ = 0;
    socket_.abort();
    finishConnect(false);
  });
  socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
  return running;
}

void CaptureServiceClient::finishConnect(bool ok) {
  if (connectTimer_ != 0) {
    Clock::instance().cancel(connectTimer_);
    connectTimer_ = 0;
  }
  if (!connecting_) return;
  Promise<bool> done = *connecting_;
  connecting_.reset();
  done.resolve(ok);
}

Future<void> CaptureServiceClient::shutdownService() {
  if (!isConnected()) return completedFuture();
  std::string body = ipc::encode_command(ipc::cmd::ShutdownService{});
  socket_.write(frameCommand(QByteArray::fromStdString(body)));
  socket_.flush();
  // The reply is only waited for: a Pong, an Error, a close or nothing in 2 s all end it.
  struct Wait {
    std::uint64_t timer = 0;
    QMetaObject::Connection read, closed;
    Promise<void> done;
  };
  auto wait = std::make_shared<Wait>();
  auto end = [this, wait] {
    if (wait->done.done()) return;
    if (wait->timer != 0) Clock::instance().cancel(wait->timer);
    QObject::disconnect(wait->read);
    QObject::disconnect(wait->closed);
    wait->done.resolve();
  };
  wait->read = QObject::connect(&socket_, &QTcpSocket::readyRead, this, [this, end] {
    if (socket_.bytesAvailable() < 4) return;
    QByteArray head = socket_.peek(4);
    quint32 length = qFromLittleEndian<quint32>(head.constData());
    if (static_cast<quint64>(socket_.bytesAvailable()) < 4 + static_cast<quint64>(length)) return;
    socket_.read(4 + static_cast<qint64>(length));
    end();
  });
  wait->closed = QObject::connect(&socket_, &QTcpSocket::disconnected, this, end);
  wait->timer = Clock::instance().callLater(kShutdownReplyMs, this, [wait, end] {
    wait->timer = 0;
    end();
  });
  return wait->done.future();
}

void CaptureServiceClient::disconnectFromService() { socket_.abort(); }

}  // namespace app
