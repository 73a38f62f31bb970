// The client of the local host's control port 127.0.0.1:27183: length-prefixed JSON commands as
// the host's control server reads them. Only a listener that belongs to root is spoken to, so no
// command goes to a port another local user took first.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <cstdint>
#include <optional>

#include "services/async_task.h"

namespace app {

class CaptureServiceClient : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 kPort = 27183;
  static constexpr std::int64_t kConnectTimeoutMs = 3000;
  static constexpr std::int64_t kRequestTimeoutMs = 5000;
  static constexpr std::int64_t kShutdownReplyMs = 2000;

  explicit CaptureServiceClient(quint16 port = kPort, QObject* parent = nullptr);
  ~CaptureServiceClient() override;

  // True once connected; false on refusal, a foreign listener or after 3 s. Never fails; a
  // connect while one runs returns the running one.
  Future<bool> connect();
  bool isConnected() const;
  // Sends ShutdownService when connected and waits at most 2 s for the reply; every failure and
  // time-out is ignored. Never fails.
  Future<void> shutdownService();
  void disconnectFromService();

 private:
  void finishConnect(bool ok);
  quint16 port_;
  QTcpSocket socket_;
  std::optional<Promise<bool>> connecting_;
  std::uint64_t connectTimer_ = 0;
};

// The frame of one command body: its length as 32-bit little-endian, then the body.
QByteArray frameCommand(const QByteArray& body);

}  // namespace app
