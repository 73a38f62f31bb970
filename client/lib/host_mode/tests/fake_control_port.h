// A control port in the test process: it records each command body and answers with what the
// test's handler returns (nothing: no reply).
#pragma once

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::testing {

class FakeControlPort {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& body)>;

  explicit FakeControlPort(Handler h) : handler_(std::move(h)) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        peer_ = s;
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] { read(s); });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  const std::vector<std::string>& commands() const { return commands_; }
  void setHandler(Handler h) { handler_ = std::move(h); }
  // A reply the handler held back (it returned none), sent now.
  void reply(const std::string& body) {
    if (!peer_) return;
    QByteArray frame(4, '\0');
    qToLittleEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
    peer_->write(frame + QByteArray::fromStdString(body));
  }
  // Drops the client's connection, as a service that went away.
  void dropClient() {
    if (peer_) peer_->abort();
  }

 private:
  void read(QTcpSocket* s) {
    buffer_ += s->readAll();
    while (buffer_.size() >= 4) {
      quint32 n = qFromLittleEndian<quint32>(buffer_.constData());
      if (buffer_.size() < 4 + static_cast<qsizetype>(n)) return;
      std::string body = buffer_.mid(4, n).toStdString();
      buffer_.remove(0, 4 + n);
      commands_.push_back(body);
      if (auto answer = handler_(body)) {
        QByteArray frame(4, '\0');
        qToLittleEndian<quint32>(static_cast<quint32>(answer->size()), frame.data());
        s->write(frame + QByteArray::fromStdString(*answer));
      }
    }
  }

  QTcpServer server_;
  QTcpSocket* peer_ = nullptr;
  QByteArray buffer_;
  std::vector<std::string> commands_;
  Handler handler_;
};

}  // namespace app::testing
