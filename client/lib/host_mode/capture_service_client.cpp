#include "capture_service_client.h"

#include <QHostAddress>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <stdexcept>

#include "messages/ipc.h"
#include "messages/json.h"
#include "platform/net/sock_diag.h"
#include "clock.h"
#include "app_log.h"
#include "async_task.h"

namespace app {
namespace {

const QString kCaptureServiceClientTag = QStringLiteral("CaptureServiceClient");
const QString kNotConnected = QStringLiteral("Not connected");
const QString kTimedOut = QStringLiteral("Capture service response timed out; IPC connection reset");

std::optional<QString> qtext(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return text(*s);
}

std::optional<QStringList> qtexts(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  QStringList out;
  for (const std::string& item : *list) out << text(item);
  return out;
}

std::string encode(ipc::Command c) { return ipc::encode_command(c); }

std::optional<std::string> optionalText(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

}  // namespace

CaptureResponse CaptureResponse::failure(const QString& message) {
  CaptureResponse r;
  r.message = message;
  return r;
}

void IpcByteQueue::add(const QByteArray& chunk) {
  if (chunk.isEmpty()) return;
  // Consumed bytes at the front are released before the buffer grows again.
  if (offset_ > 0 && offset_ * 2 >= bytes_.size()) {
    bytes_.remove(0, static_cast<qsizetype>(offset_));
    offset_ = 0;
  }
  bytes_.append(chunk);
}

QByteArray IpcByteQueue::take(std::int64_t n) {
  if (n < 0 || n > size()) throw std::out_of_range("IpcByteQueue::take beyond the buffered bytes");
  QByteArray out = bytes_.mid(static_cast<qsizetype>(offset_), static_cast<qsizetype>(n));
  discard(n);
  return out;
}

void IpcByteQueue::discard(std::int64_t n) {
  if (n < 0 || n > size()) throw std::out_of_range("IpcByteQueue::discard beyond the buffered bytes");
  offset_ += n;
  if (offset_ == bytes_.size()) clear();
}

void IpcByteQueue::clear() {
  bytes_.clear();
  offset_ = 0;
}

QByteArray frameCommand(const QByteArray& body) {
  QByteArray frame(4, '\0');
  qToLittleEndian<quint32>(static_cast<quint32>(body.size()), frame.data());
  return frame + body;
}

CaptureServiceClient::CaptureServiceClient(Clock& clock, quint16 port, QObject* parent)
    : QObject(parent), clock_(clock), port_(port) {}

CaptureServiceClient::~CaptureServiceClient() {
  connections_.close();
  connected_ = false;
  failPending(QStringLiteral("Disconnected from capture service"));
  if (socket_) {
    QObject::disconnect(socket_, nullptr, this, nullptr);
    socket_->abort();
    delete socket_;
  }
}

bool CaptureServiceClient::checkListenerOwner(QTcpSocket& socket, QString& why) const {
  // The server's end of this very connection: its row carries the uid of the listener that
  // took it, also before the server accepted it.
  sockaddr_in server{}, us{};
  server.sin_family = us.sin_family = AF_INET;
  server.sin_port = htons(socket.peerPort());
  server.sin_addr.s_addr = htonl(socket.peerAddress().toIPv4Address());
  us.sin_port = htons(socket.localPort());
  us.sin_addr.s_addr = htonl(socket.localAddress().toIPv4Address());
  auto entry = platform::net::tcp_socket_entry(server, us);
  if (!entry) {
    why = text(entry.error());
    return false;
  }
  if (entry->state != TCP_ESTABLISHED && entry->state != TCP_CLOSE_WAIT) {
    why = QStringLiteral("the service's socket is no longer connected");
    return false;
  }
  if (entry->uid != 0 && entry->uid != ::getuid()) {
    why = QStringLiteral("port held by uid %1, not root or this user").arg(entry->uid);
    return false;
  }
  return true;
}

Future<bool> CaptureServiceClient::connect() {
  if (connected_) return completedFuture(true);
  if (connecting_) return *connecting_;
  Future<bool> run = runConnect(connections_.beginGeneration());
  connecting_ = run;
  run.then(connections_.bind([this, id = run.identity()] {
    if (connecting_ && connecting_->identity() == id) connecting_.reset();
  }));
  return run;
}

Future<bool> CaptureServiceClient::runConnect(std::int64_t generation) {
  LifecycleTicket life = connections_.ticket();
  auto* socket = new QTcpSocket();
  Promise<bool> opened;
  auto error = std::make_shared<QString>();
  QObject::connect(socket, &QTcpSocket::connected, socket, [opened]() mutable { opened.resolve(true); });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [opened, socket, error]() mutable {
    if (opened.done()) return;
    *error = socket->errorString();
    opened.resolve(false);
  });
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
  auto waited = withTimeout(clock_, opened.future(), kConnectTimeoutMs, "Connection timed out");
  base::Result<bool> opening = co_await waited;
  bool ok = opening.ok() && *opening;
  if (!opening.ok()) *error = errText(opening.err());
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  // Not guarded at the await: the socket is closed here either way.
  if (!life.current()) {
    socket->abort();
    socket->deleteLater();
    co_return false;
  }
  if (ok) {
    QString why;
    if (!checkListenerOwner(*socket, why)) {
      logs::warning(kCaptureServiceClientTag, QStringLiteral("Refused the control port's listener: ") + why);
      *error = why;
      ok = false;
    }
  }
  if (!ok) {
    socket->abort();
    socket->deleteLater();
    if (connections_.isCurrent(generation)) connected_ = false;
    logs::warning(kCaptureServiceClientTag, QStringLiteral("Failed to connect to capture service: ") + *error);
    co_return false;
  }
  if (!connections_.isCurrent(generation)) {
    socket->abort();
    socket->deleteLater();
    co_return false;
  }
  QPointer<QTcpSocket> old = socket_;
  socket_ = socket;
  resetParser();
  connected_ = true;
  logs::info(kCaptureServiceClientTag, QStringLiteral("Connected to capture service"));
  listen(socket, generation);
  if (old) {
    QObject::disconnect(old, nullptr, this, nullptr);
    old->abort();
    old->deleteLater();
  }
  co_return true;
}

void CaptureServiceClient::listen(QTcpSocket* socket, std::int64_t generation) {
  auto current = [this, socket, generation] { return connections_.isCurrent(generation) && socket_ == socket; };
  QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, current] {
    // One read per event; a protocol abort inside stops the rest.
    while (current() && socket->bytesAvailable() > 0) handleData(socket->read(socket->bytesAvailable()));
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, this, [this, socket, current](QAbstractSocket::SocketError e) {
    if (!current()) return;
    if (e == QAbstractSocket::RemoteHostClosedError) {
      logs::info(kCaptureServiceClientTag, QStringLiteral("Socket closed"));
      dropSocket(QStringLiteral("Capture service socket closed"));
    } else {
      logs::warning(kCaptureServiceClientTag, QStringLiteral("Socket error: ") + socket->errorString());
      dropSocket(QStringLiteral("Capture service socket error"));
    }
  });
  QObject::connect(socket, &QTcpSocket::disconnected, this, [this, current] {
    if (!current()) return;
    logs::info(kCaptureServiceClientTag, QStringLiteral("Socket closed"));
    dropSocket(QStringLiteral("Capture service socket closed"));
  });
}

// Forgets the socket and everything read from it, fails what waits, and closes the socket once
// its callbacks are gone. A new generation keeps late callbacks of it from acting.
void CaptureServiceClient::releaseSocket(const QString& failMessage, bool newEpoch) {
  if (newEpoch) {
    connections_.invalidate();
    capturing_ = false;
  }
  connected_ = false;
  QPointer<QTcpSocket> old = socket_;
  socket_.clear();
  resetParser();
  failPending(failMessage);
  if (old) {
    QObject::disconnect(old, nullptr, this, nullptr);
    old->abort();
    old->deleteLater();
  }
}

void CaptureServiceClient::dropSocket(const QString& failMessage) { releaseSocket(failMessage, false); }

void CaptureServiceClient::abortProtocol(const QString& reason) {
  logs::warning(kCaptureServiceClientTag, reason);
  releaseSocket(reason, true);
}

Future<void> CaptureServiceClient::disconnectFromService() {
  releaseSocket(QStringLiteral("Disconnected from capture service"), true);
  return completedFuture();
}

void CaptureServiceClient::failPending(const QString& message) {
  if (inFlight_) inFlight_->resolve(CaptureResponse::failure(message));
  auto queued = std::move(queue_);
  queue_.clear();
  for (auto& q : queued) q.done.resolve(CaptureResponse::failure(message));
}

void CaptureServiceClient::resetParser() {
  buffer_.clear();
  awaitedLength_.reset();
  pendingSkip_.reset();
}

void CaptureServiceClient::sendCommand(const std::string& body) {
  socket_->write(frameCommand(QByteArray::fromStdString(body)));
}

Future<CaptureResponse> CaptureServiceClient::request(std::string body) {
  Promise<CaptureResponse> done;
  if (static_cast<int>(queue_.size()) >= kMaxQueued)
    done.resolve(CaptureResponse::failure(QStringLiteral("Capture service request queue is full")));
  else {
    queue_.push_back(Queued{std::move(body), done});
    drainRequestQueue();
  }
  return done.future();
}

Future<void> CaptureServiceClient::drainRequestQueue() {
  if (draining_) co_return;
  // Not guarded at the await: an answer that came is handed on even after the close.
  LifecycleTicket life = connections_.ticket();
  draining_ = true;
  while (!queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    if (!connected_ || !socket_) {
      next.done.resolve(CaptureResponse::failure(kNotConnected));
      continue;
    }
    Promise<CaptureResponse> inFlight;
    inFlight_ = inFlight;
    sendCommand(next.body);
    auto waited = withTimeout(clock_, inFlight.future(), kRequestTimeoutMs, kTimedOut.toStdString());
    base::Result<CaptureResponse> reply = co_await waited;
    if (reply.ok()) {
      next.done.resolve(std::move(*reply));
    } else if (!life.current()) {
      co_return;
    } else if (reply.kind() == base::ErrorKind::timed_out) {
      abortProtocol(kTimedOut);
      next.done.resolve(CaptureResponse::failure(kTimedOut));
    } else {
      next.done.resolve(CaptureResponse::failure(errText(reply.err())));
    }
    if (!life.current()) co_return;
    if (inFlight_ && inFlight_->future().sameAs(inFlight.future())) inFlight_.reset();
  }
  draining_ = false;
}

void CaptureServiceClient::handleData(const QByteArray& chunk) {
  if (buffer_.size() + chunk.size() > kMaxBuffered) {
    abortProtocol(QStringLiteral("Capture service IPC buffer exceeded %1 bytes").arg(kMaxBuffered));
    return;
  }
  buffer_.add(chunk);
  for (;;) {
    if (buffer_.size() == 0) return;
    if (pendingSkip_) {
      if (buffer_.size() < *pendingSkip_) return;
      buffer_.discard(*pendingSkip_);
      pendingSkip_.reset();
      continue;
    }
    if (!awaitedLength_) {
      if (buffer_.size() < 4) return;
      QByteArray head = buffer_.take(4);
      quint32 length = qFromLittleEndian<quint32>(head.constData());
      if (length == 0 || length > kMaxMessage) {
        abortProtocol(QStringLiteral("Invalid IPC message length: %1").arg(length));
        return;
      }
      awaitedLength_ = length;
    }
    if (buffer_.size() < *awaitedLength_) return;
    QByteArray body = buffer_.take(*awaitedLength_);
    awaitedLength_.reset();
    CaptureResponse reply = decodeResponse(body);
    if (reply.stride && reply.height) {
      std::int64_t w = reply.width.value_or(0), h = *reply.height, stride = *reply.stride;
      std::int64_t len = reply.dataLength.value_or(0);
      bool fits = capturing_ && w >= 1 && w <= 16384 && h >= 1 && h <= 16384 && stride >= 1 && len >= 1 &&
                  len <= kMaxFrameBytes;
      if (!fits) {
        abortProtocol(
            QStringLiteral("Rejected unsolicited or invalid IPC frame (%1x%2, stride=%3, dataLength=%4, capturing=%5)")
                .arg(w)
                .arg(h)
                .arg(stride)
                .arg(len)
                .arg(capturing_ ? QStringLiteral("true") : QStringLiteral("false")));
        return;
      }
      pendingSkip_ = len;
      frameWidth_ = w;
      frameHeight_ = h;
      continue;
    }
    // A reply nobody waits for is dropped.
    if (inFlight_ && !inFlight_->done()) inFlight_->resolve(std::move(reply));
  }
}

CaptureResponse CaptureServiceClient::decodeResponse(const QByteArray& body) {
  auto read =
      ipc::decode_response<ipc::ReplyRules::App>(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  if (!read.ok()) {
    QString message = QStringLiteral("Failed to decode response: ") + text(read.error().display());
    logs::warning(kCaptureServiceClientTag, message);
    return CaptureResponse::failure(message);
  }
  const ipc::ReplyReading& v = *read;
  using Kind = ipc::ReplyReading::Kind;
  if (v.kind == Kind::capture_started) capturing_ = true;
  if (v.kind == Kind::capture_stopped) capturing_ = false;
  CaptureResponse r = CaptureResponse::ok();
  r.success = v.kind != Kind::error;
  r.message = qtext(v.message);
  r.width = v.width;
  r.height = v.height;
  r.stride = v.stride;
  r.dataLength = v.data_length;
  r.connected = v.connected;
  r.viewerConnected = v.viewer_connected;
  r.connectionCode = qtext(v.connection_code);
  r.deviceId = qtext(v.device_id);
  r.running = v.running;
  r.port = v.port;
  r.certificateSha256 = qtext(v.certificate_sha256);
  r.addresses = qtexts(v.addresses);
  r.videoCandidates = qtexts(v.video_candidates);
  r.audioCandidates = qtexts(v.audio_candidates);
  r.controlCandidates = qtexts(v.control_candidates);
  r.launchToken = qtext(v.launch_token);
  r.expiresAtMs = v.expires_at_ms;
  r.hostId = qtext(v.host_id);
  r.statusCode = v.status_code;
  r.body = qtext(v.body);
  if (v.viewers) {
    std::vector<ViewerInfo> viewers;
    for (const ipc::ViewerReading& e : *v.viewers)
      viewers.push_back(ViewerInfo{text(e.id), text(e.name), e.connected, e.connected_secs});
    r.viewers = std::move(viewers);
  }
  return r;
}

Future<bool> CaptureServiceClient::isServiceRunning(Clock& clock, quint16 port) {
  auto socket = std::make_shared<QTcpSocket>();
  Promise<bool> opened;
  QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [opened]() mutable { opened.resolve(true); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                   [opened]() mutable { opened.resolve(false); });
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  auto waited = withTimeout(clock, opened.future(), kProbeTimeoutMs, "Probe timed out");
  // A probe that times out found nothing listening.
  base::Result<bool> answered = co_await waited;
  const bool open = answered.ok() && *answered;
  QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
  socket->abort();
  co_return open;
}

Future<std::vector<ViewerInfo>> CaptureServiceClient::listViewers() {
  if (!connected_) co_return std::vector<ViewerInfo>{};
  Future<CaptureResponse> asked = request(encode(ipc::cmd::ListViewers{}));
  CaptureResponse reply = co_await asked;
  if (!reply.success || !reply.viewers) co_return std::vector<ViewerInfo>{};
  co_return std::move(*reply.viewers);
}

Future<CaptureResponse> CaptureServiceClient::getWebRtcStatus() {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::GetWebRtcStatus{}));
}

Future<CaptureResponse> CaptureServiceClient::startWebRtc(std::optional<QString> accessToken, QString deviceName,
                                                          QString signalingUrl) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(
      encode(ipc::cmd::StartWebRtc{signalingUrl.toStdString(), optionalText(accessToken), deviceName.toStdString()}));
}

Future<CaptureResponse> CaptureServiceClient::startAlwaysOn(std::optional<QString> accessToken, QString deviceName,
                                                            std::optional<QString> refreshToken, QString signalingUrl) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::StartAlwaysOn{signalingUrl.toStdString(), optionalText(accessToken),
                                                optionalText(refreshToken), deviceName.toStdString()}));
}

Future<CaptureResponse> CaptureServiceClient::stopWebRtc() {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::StopWebRtc{}));
}

Future<CaptureResponse> CaptureServiceClient::stopAlwaysOn() {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::StopAlwaysOn{}));
}

Future<CaptureResponse> CaptureServiceClient::setWebRtcCodec(QString codec) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  static const QStringList accepted = {QStringLiteral("auto"), QStringLiteral("h264"), QStringLiteral("h265"),
                                       QStringLiteral("av1")};
  if (!accepted.contains(codec))
    return completedFuture(CaptureResponse::failure(QStringLiteral("Unsupported WebRTC fallback codec")));
  return request(encode(ipc::cmd::SetWebRtcCodec{codec.toStdString()}));
}

Future<void> CaptureServiceClient::kickViewer(QString viewerId) {
  if (!connected_) co_return;
  Future<CaptureResponse> asked = request(encode(ipc::cmd::KickViewer{viewerId.toStdString()}));
  CaptureResponse reply = co_await asked;
  // The host answers every kick alike; only a failure on the way is worth a line.
  if (!reply.success)
    logs::warning(kCaptureServiceClientTag, QStringLiteral("Failed to kick viewer ") + viewerId + QStringLiteral(": ") +
                                                reply.message.value_or(QString()));
}

Future<CaptureResponse> CaptureServiceClient::startGameStream(QString serverName) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::StartGameStream{serverName.toStdString()}));
}

Future<CaptureResponse> CaptureServiceClient::stopGameStream() {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::StopGameStream{}));
}

Future<CaptureResponse> CaptureServiceClient::authorizeGameStreamClient(QString clientId, QString hostId) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::AuthorizeGameStreamClient{clientId.toStdString(), hostId.toStdString()}));
}

Future<CaptureResponse> CaptureServiceClient::revokeGameStreamClient(QString clientId) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  return request(encode(ipc::cmd::RevokeGameStreamClient{clientId.toStdString()}));
}

Future<CaptureResponse> CaptureServiceClient::gameStreamControlRequest(QString viewerId, QString path,
                                                                       QMap<QString, QString> query) {
  if (!connected_) return completedFuture(CaptureResponse::failure(kNotConnected));
  ipc::cmd::GameStreamControlRequest c{viewerId.toStdString(), path.toStdString(), {}};
  for (auto it = query.cbegin(); it != query.cend(); ++it) c.query[it.key().toStdString()] = it.value().toStdString();
  return request(encode(std::move(c)));
}

Future<void> CaptureServiceClient::shutdownService() {
  if (!connected_) return completedFuture();
  // The reply, a failure or 2 s: whichever comes first ends it.
  Promise<void> done;
  std::uint64_t timer = clock_.callLater(kShutdownReplyMs, this, [done]() mutable { done.resolve(); });
  // The reply may come after the clock is gone (a test's, as the test ends).
  request(encode(ipc::cmd::ShutdownService{})).then([done, timer, clock = QPointer<Clock>(&clock_)]() mutable {
    if (clock) clock->cancel(timer);
    done.resolve();
  });
  return done.future();
}

}  // namespace app
