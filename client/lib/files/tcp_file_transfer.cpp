#include "tcp_file_transfer.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <map>

#include "clock.h"
#include "file_channel/path_rules.h"
#include "file_channel/protocol.h"
#include "messages/json.h"
#include "download_writer.h"
#include "session_peer.h"
#include "async_task.h"
#include "session_lifecycle.h"
#include "app_log.h"

namespace app {

namespace {

constexpr const char* kTcpFileTransferTag = "TcpFileTransfer";
constexpr qint64 kTcpReadBlock = 256 * 1024;
// Bytes queued in the socket before the upload waits for the kernel to take them.
constexpr qint64 kUploadQueueLimit = 1024 * 1024;

// The speed and the report pace of one direct transfer (samples 250 ms apart, 0.6/0.4
// smoothing, a report at most every 150 ms).
struct RateMeter {
  explicit RateMeter(Clock& clock) : clock(clock), sampleAt(clock.nowMs()), reportAt(clock.nowMs()) {}
  Clock& clock;
  std::int64_t sampleAt;
  std::int64_t sampleBytes = 0;
  std::int64_t reportAt;
  double speed = 0;
  bool update(std::int64_t bytes) {
    std::int64_t now = clock.nowMs();
    if (now - sampleAt >= 250) {
      double instant = static_cast<double>(bytes - sampleBytes) * 1000.0 / static_cast<double>(now - sampleAt);
      speed = speed != 0 ? 0.6 * speed + 0.4 * instant : instant;
      sampleAt = now;
      sampleBytes = bytes;
    }
    if (now - reportAt >= 150) {
      reportAt = now;
      return true;
    }
    return false;
  }
};

// Connects to the candidates one after another; the first that connects wins. One
// connection at a time: a host cannot make the viewer open many.
class Connector : public QObject {
 public:
  Connector(Clock& clock, QStringList candidates, int port)
      : clock_(clock), candidates_(std::move(candidates)), port_(port) {}

  Future<base::Result<QTcpSocket*>> start() {
    next();
    return result_.future();
  }

 private:
  void next() {
    if (at_ >= candidates_.size()) {
      result_.resolve(base::Err(
          ("Could not reach host file server (" + bracketList(candidates_) + ":" + QString::number(port_) + ")")
              .toStdString()));
      deleteLater();
      return;
    }
    const QString address = candidates_[at_++];
    auto* socket = new QTcpSocket(this);
    timer_ = clock_.callLater(kTcpConnectTimeoutMs, socket,
                              [this, socket, address] { failed(socket, address, "Connection timed out"); });
    QObject::connect(socket, &QTcpSocket::connected, this, [this, socket, address] {
      clock_.cancel(timer_);
      QObject::disconnect(socket, nullptr, this, nullptr);
      socket->setParent(nullptr);
      socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
      logs::info(kTcpFileTransferTag, "TCP file transfer connected to " + address + ":" + QString::number(port_));
      result_.resolve(base::Result<QTcpSocket*>(socket));
      deleteLater();
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, this, [this, socket, address] {
      clock_.cancel(timer_);
      failed(socket, address, socket->errorString());
    });
    socket->connectToHost(QHostAddress(address), static_cast<quint16>(port_));
  }
  void failed(QTcpSocket* socket, const QString& address, const QString& error) {
    logs::warning(kTcpFileTransferTag,
                  "TCP connect to " + address + ":" + QString::number(port_) + " failed: " + error);
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    next();
  }

  Clock& clock_;
  QStringList candidates_;
  int port_;
  qsizetype at_ = 0;
  std::uint64_t timer_ = 0;
  Promise<base::Result<QTcpSocket*>> result_;
};

Future<base::Result<QTcpSocket*>> connectTo(Clock& clock, const TcpTransferInfo& info) {
  QStringList candidates = directCandidates(info, localIpv4Addresses());
  if (candidates.isEmpty()) {
    return completedFuture(base::Result<QTcpSocket*>(
        base::Err(("Host file server has no same-LAN address (" + bracketList(info.addresses) +
                   (info.hostAddress ? "; the session reaches the host at " + *info.hostAddress
                                     : QString("; the session's host address is unknown")) +
                   "); using the ICE/STUN file channel")
                      .toStdString())));
  }
  auto* connector = new Connector(clock, candidates, info.port);
  return connector->start();
}

bool isLinkLocal(const QHostAddress& a) {
  if (a.protocol() == QAbstractSocket::IPv4Protocol) return (a.toIPv4Address() >> 16) == 0xA9FE;
  return a.isInSubnet(QHostAddress("fe80::"), 10);
}

void closeSocket(QTcpSocket* socket) {
  if (!socket) return;
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->abort();
  socket->deleteLater();
}

// ---- upload ----

class UploadJob : public QObject {
 public:
  UploadJob(Clock& clock, QString filePath, TcpTransferInfo info, CancelTest cancelled, QString path,
            TransferProgress onProgress, int kind)
      : clock_(clock),
        filePath_(std::move(filePath)),
        info_(std::move(info)),
        cancelled_(std::move(cancelled)),
        path_(std::move(path)),
        onProgress_(std::move(onProgress)),
        kind_(kind) {}

  Future<base::Status> start() {
    file_.setFileName(filePath_);
    if (!file_.open(QIODevice::ReadOnly)) return fail("Cannot read " + filePath_ + ": " + file_.errorString());
    size_ = file_.size();
    auto connecting = connectTo(clock_, info_);
    connecting.then([this](const base::Result<QTcpSocket*>& connected) {
      if (!connected.ok()) return finishWith(connected.err());
      socket_ = *connected;
      QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] {
        QByteArray got = socket_->readAll();
        if (!got.isEmpty() && !status_.done()) status_.resolve(static_cast<std::uint8_t>(got[0]));
      });
      QObject::connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
        if (!socket_) return;
        std::string why = socket_->error() == QAbstractSocket::RemoteHostClosedError
                              ? "connection closed before status"
                              : socket_->errorString().toStdString();
        status_.resolve(base::Err(why));
        if (!streamed_) finishWith(base::Err(why));
      });
      QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] {
        status_.resolve(base::Err("connection closed before status"));
        if (!streamed_) finishWith(base::Err("connection closed before status"));
      });
      QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
      socket_->write(tcpUploadHeader(info_.token, kind_, path_, static_cast<std::uint64_t>(size_)));
      pump();
    });
    return done_.future();
  }

 private:
  Future<base::Status> fail(const QString& message) {
    done_.resolve(base::Err(message.toStdString()));
    deleteLater();
    return done_.future();
  }

  // Streams blocks while the socket's queue has room; then waits for the status.
  void pump() {
    if (streamed_ || done_.done()) return;
    while (socket_->bytesToWrite() < kUploadQueueLimit) {
      QByteArray block = file_.read(kTcpReadBlock);
      if (block.isEmpty()) {
        if (file_.error() != QFileDevice::NoError) return finishWith(base::Err(file_.errorString().toStdString()));
        streamed_ = true;
        socket_->flush();
        if (onProgress_) onProgress_(1.0, meter_.speed);
        awaitStatus();
        return;
      }
      if (cancelled_ && cancelled_()) return finishWith(base::Err("Transfer cancelled"));
      sent_ += block.size();
      socket_->write(block);
      if (meter_.update(sent_) && onProgress_)
        onProgress_(size_ > 0 ? static_cast<double>(sent_) / static_cast<double>(size_) : 1.0, meter_.speed);
    }
  }

  void awaitStatus() {
    auto waiting =
        withTimeout(clock_, status_.future(), kTcpStatusTimeoutMs, "Timed out waiting for the host's upload status");
    waiting.then([this](const base::Result<std::uint8_t>& status) {
      if (!status.ok()) return finishWith(status.err());
      if (*status != 0)
        return finishWith(
            base::Err(("Host reported upload error (status " + QString::number(*status) + ")").toStdString()));
      logs::info(kTcpFileTransferTag, "TCP upload complete: " + path_ + " (" + QString::number(size_) + " bytes)");
      finishWith(base::ok());
    });
  }

  void finishWith(base::Status outcome) {
    if (done_.done()) return;
    closeSocket(socket_);
    socket_ = nullptr;
    file_.close();
    done_.resolve(std::move(outcome));
    deleteLater();
  }

  Clock& clock_;
  QString filePath_;
  TcpTransferInfo info_;
  CancelTest cancelled_;
  QString path_;
  TransferProgress onProgress_;
  int kind_;
  QFile file_;
  qint64 size_ = 0;
  qint64 sent_ = 0;
  bool streamed_ = false;
  QTcpSocket* socket_ = nullptr;
  RateMeter meter_{clock_};
  Promise<base::Result<std::uint8_t>> status_;
  Promise<base::Status> done_;
};

// ---- download ----

class DownloadJob : public QObject {
 public:
  DownloadJob(Clock& clock, TcpTransferInfo info, CancelTest cancelled, QString localPath,
              std::optional<std::int64_t> listedSize, TransferProgress onProgress, QString remotePath)
      : clock_(clock),
        info_(std::move(info)),
        cancelled_(std::move(cancelled)),
        localPath_(std::move(localPath)),
        listedSize_(listedSize),
        onProgress_(std::move(onProgress)),
        remotePath_(std::move(remotePath)) {}

  Future<base::Result<TcpDownloaded>> start() {
    auto connecting = connectTo(clock_, info_);
    connecting.then([this](const base::Result<QTcpSocket*>& connected) {
      if (!connected.ok()) return finishWith(connected.err());
      socket_ = *connected;
      base::Result<std::shared_ptr<DownloadWriter>> created =
          DownloadWriter::create(partialPathFor(clock_, localPath_));
      if (!created.ok()) return finishWith(created.err());
      writer_ = std::move(*created);
      // Qt stops taking bytes from the kernel once this much waits unread: the host's sends
      // then wait for the viewer's disk.
      socket_->setReadBufferSize(kTcpReadBlock);
      QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { onData(); });
      QObject::connect(socket_, &QTcpSocket::disconnected, this, [this] { onClosed(); });
      QObject::connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
        if (socket_ && socket_->error() == QAbstractSocket::RemoteHostClosedError)
          onClosed();
        else if (socket_)
          finishWith(base::Err(socket_->errorString().toStdString()));
      });
      socket_->write(tcpUploadHeader(info_.token, kTcpKindDownload, remotePath_, 0));
      socket_->flush();
      armStall();
    });
    return done_.future();
  }

 private:
  void armStall() {
    clock_.cancel(stall_);
    stall_ = clock_.callLater(kTcpDownloadStallMs, this, [this] {
      stall_ = 0;
      finishWith(
          base::Err(base::ErrorKind::timed_out, "Direct download stalled: nothing received from the host for 120 s"));
    });
  }

  // Reads while the disk keeps up; a full write queue leaves the rest in the socket until the
  // queue has drained to half.
  void onData() {
    while (!finished_ && !ended_ && socket_) {
      if (writer_->queuedBytes() >= kTcpWriteQueueBytes) {
        if (!waitingForDisk_) {
          waitingForDisk_ = true;
          writer_->whenQueueBelow(kTcpWriteQueueBytes / 2, gate_.bind([this] {
            waitingForDisk_ = false;
            armStall();
            onData();
          }));
        }
        return;
      }
      QByteArray packet = socket_->read(kTcpReadBlock);
      if (packet.isEmpty()) break;
      armStall();
      onPacket(packet);
    }
    if (closed_ && socket_ && socket_->bytesAvailable() == 0) onEnd();
  }

  void onPacket(QByteArray& packet) {
    if (cancelled_ && cancelled_()) return finishWith(base::Err("Transfer cancelled"));
    base::Result<bool> fed = reader_.feed(packet);
    if (!fed.ok()) return finishWith(fed.err());
    const bool over = *fed;
    if (!packet.isEmpty()) {
      writer_->append(std::vector<std::uint8_t>(packet.begin(), packet.end()),
                      gate_.bind([this](std::int64_t, std::optional<QString> error) {
                        // The first write error ends the transfer; the partial file goes.
                        if (error) finishWith(base::Err(error->toStdString()));
                      }));
      if (meter_.update(reader_.received()) && onProgress_)
        onProgress_(std::min(1.0, static_cast<double>(reader_.received()) / static_cast<double>(*reader_.size())),
                    meter_.speed);
    }
    if (over) onEnd();
  }

  // The host closed: what Qt still holds is read first.
  void onClosed() {
    closed_ = true;
    onData();
  }

  void onEnd() {
    if (finished_ || ended_) return;
    ended_ = true;
    clock_.cancel(stall_);
    if (base::Status whole = reader_.finish(); !whole.ok()) return finishWith(whole.err());
    auto closing = writer_->close();
    closing.then([this](const base::Status& closed) {
      if (!closed.ok()) return finishWith(closed.err());
      base::Result<QString> saved = writer_->commit(localPath_);
      if (!saved.ok()) return finishWith(saved.err());
      savedPath_ = *saved;
      committed_ = true;
      if (onProgress_) onProgress_(1.0, meter_.speed);
      logs::info(kTcpFileTransferTag,
                 "TCP download complete: " + remotePath_ + " (" + QString::number(reader_.received()) + " bytes)");
      finishWith(std::nullopt);
    });
  }

  // Ends the job: with the error, or stored when there is none.
  void finishWith(std::optional<base::Err> error) {
    if (finished_) return;
    clock_.cancel(stall_);
    closeSocket(socket_);
    socket_ = nullptr;
    finished_ = true;
    if (error && writer_ && !committed_) {
      auto discarding = writer_->discard();
      // The caller sees the failure once no partial file is left.
      discarding.then([out = done_, failed = *error]() mutable { out.resolve(failed); });
      deleteLater();
      return;
    }
    if (error)
      done_.resolve(*error);
    else
      done_.resolve(TcpDownloaded{reader_.received(), savedPath_});
    deleteLater();
  }

  Clock& clock_;
  TcpTransferInfo info_;
  CancelTest cancelled_;
  QString localPath_;
  std::optional<std::int64_t> listedSize_;
  TransferProgress onProgress_;
  QString remotePath_;
  QTcpSocket* socket_ = nullptr;
  std::shared_ptr<DownloadWriter> writer_;
  DirectDownloadReader reader_{
      [this](std::int64_t size) { return announcedSizeRefusal(size, listedSize_, localPath_); }};
  QString savedPath_;
  bool closed_ = false;
  bool waitingForDisk_ = false;
  bool ended_ = false;
  bool committed_ = false;
  bool finished_ = false;
  std::uint64_t stall_ = 0;
  RateMeter meter_{clock_};
  // The writer's answers may come after the job deleted itself.
  SessionLifecycleGate gate_;
  Promise<base::Result<TcpDownloaded>> done_;
};

}  // namespace

base::Result<bool> DirectDownloadReader::feed(QByteArray& packet) {
  bool dataPacket = true;
  if (!size_) {
    head_.append(packet);
    if (head_.size() < 8) {
      packet.clear();
      return false;
    }
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | static_cast<std::uint8_t>(head_[i]);
    if (size == 0) return base::Err(base::ErrorKind::not_found, "File not found on host");
    size = std::min<std::uint64_t>(size, std::numeric_limits<std::int64_t>::max());
    if (auto refusal = check_ ? check_(static_cast<std::int64_t>(size)) : std::nullopt)
      return base::Err(kHostRefusal, refusal->toStdString());
    size_ = static_cast<std::int64_t>(size);
    packet = head_.mid(8);
    head_.clear();
    dataPacket = false;
  }
  received_ += packet.size();
  return dataPacket && received_ >= *size_;
}

base::Status DirectDownloadReader::finish() const {
  if (size_ && received_ == *size_) return base::ok();
  QString total = size_ ? QString::number(*size_) : QString("unknown");
  return base::Err(
      base::ErrorKind::invalid_data,
      ("Incomplete download: received " + QString::number(received_) + " of " + total + " bytes").toStdString());
}

QString bracketList(const QStringList& items) { return "[" + items.join(", ") + "]"; }

QString partialPathFor(const Clock& clock, const QString& target) {
  qint64 micros = clock.currentDateTime().toMSecsSinceEpoch() * 1000;
  const QString suffix = ".velmora-part-" + QString::number(micros);
  const qsizetype slash = target.lastIndexOf('/');
  return target.left(slash + 1) + utf8Prefix(target.mid(slash + 1), kMaxFileNameBytes - suffix.toUtf8().size()) +
         suffix;
}

QString utf8Prefix(QString name, qsizetype bytes) {
  // One pass, whole characters: a host's long name costs its length, not its length squared.
  qsizetype used = 0, end = 0;
  while (end < name.size()) {
    const bool pair = name[end].isHighSurrogate() && end + 1 < name.size() && name[end + 1].isLowSurrogate();
    const char32_t c = pair ? QChar::surrogateToUcs4(name[end], name[end + 1]) : name[end].unicode();
    const qsizetype n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;  // a lone surrogate is U+FFFD's 3
    if (used + n > bytes) break;
    used += n;
    end += pair ? 2 : 1;
  }
  name.truncate(end);
  return name;
}

namespace {

bool controlIn(const QByteArray& utf8) {
  return file_paths::has_control_character(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}
bool isControl(char32_t c) { return controlIn(QString::fromUcs4(&c, 1).toUtf8()); }
// Letters that draw nothing: a name of them reads as blank or as another name.
bool isBlankLetter(char32_t c) {
  return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800 || c == 0x17B4 || c == 0x17B5;
}
bool isDeceiving(char32_t c) { return isControl(c) || QChar::category(c) == QChar::Other_Format || isBlankLetter(c); }

}  // namespace

bool hasControlCharacter(QStringView text) { return controlIn(text.toUtf8()); }

bool hasDeceivingCharacter(QStringView text) {
  const auto points = text.toUcs4();
  return std::any_of(points.begin(), points.end(), isDeceiving);
}

QString visibleName(const QString& name) {
  if (!hasDeceivingCharacter(name)) return name;
  QString out;
  for (char32_t c : name.toUcs4())
    out += isDeceiving(c) ? "<U+" + QString::number(c, 16).toUpper().rightJustified(4, '0') + ">"
                          : QString::fromUcs4(&c, 1);
  return out;
}

std::optional<QString> pathFieldRefusal(const QString& path) {
  if (!hasControlCharacter(path)) return std::nullopt;
  return "Refused: the path holds control characters: " + visibleName(path);
}

std::optional<QString> ipv4Slash24Prefix(const QString& address) {
  QHostAddress a;
  if (!a.setAddress(address) || a.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
  // Only the dotted form is a literal here ("10" or "1.2.3" parse too, but are not what hosts send).
  if (address.count('.') != 3) return std::nullopt;
  quint32 v = a.toIPv4Address();
  return QString("%1.%2.%3").arg(v >> 24).arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF);
}

QStringList reachableLanCandidates(const QStringList& hostAddresses, const QStringList& localAddresses) {
  QStringList prefixes;
  for (const QString& local : localAddresses)
    if (auto p = ipv4Slash24Prefix(local)) prefixes.push_back(*p);
  QStringList out;
  for (const QString& candidate : hostAddresses) {
    QHostAddress a;
    if (!a.setAddress(candidate)) continue;
    if (a.isLoopback() || isLinkLocal(a) || a.isNull() || a.isMulticast()) continue;
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
      auto prefix = ipv4Slash24Prefix(candidate);
      if (!prefix) continue;
      if (!prefixes.isEmpty() && !prefixes.contains(*prefix)) continue;
    }
    out.push_back(candidate);
  }
  return out;
}

QStringList directCandidates(const TcpTransferInfo& info, const QStringList& localAddresses) {
  if (!info.hostAddress) return {};
  QHostAddress host;
  if (!host.setAddress(*info.hostAddress)) return {};
  for (const QString& candidate : reachableLanCandidates(info.addresses, localAddresses))
    if (QHostAddress(candidate).isEqual(host, QHostAddress::ConvertV4MappedToIPv4)) return {candidate};
  return {};
}

std::variant<TcpTransferInfo, QString> parseTcpTransferInfo(const file_channel::Reply& o) {
  if (o.refusal) return QString::fromStdString(*o.refusal);
  TcpTransferInfo info;
  info.token = QString::fromStdString(o.token);
  // The host's capability: 32 lower-case hexadecimal digits. Anything else is not sent anywhere.
  static const QRegularExpression token("^[0-9a-f]{32}$");
  if (!token.match(info.token).hasMatch()) return QString("Refused a direct-transfer token not of the host's form");
  if (o.port < 1 || o.port > 65535) return QString("Refused a direct-transfer port out of range");
  info.port = static_cast<int>(o.port);
  if (o.addresses.size() > static_cast<std::size_t>(kMaxTcpAddresses))
    return "Refused a direct-transfer offer of " + QString::number(o.addresses.size()) + " addresses";
  for (const std::string& a : o.addresses) info.addresses.push_back(QString::fromStdString(a));
  return info;
}

std::optional<QString> announcedSizeRefusal(std::int64_t announced, std::optional<std::int64_t> listed,
                                            const QString& localPath) {
  if (listed && announced > *listed)
    return "Refused: the host announced " + QString::number(announced) + " bytes for a file listed at " +
           QString::number(*listed) + " bytes";
  QString folder = QFileInfo(localPath).absolutePath();
  struct statvfs st {};
  if (::statvfs(QFile::encodeName(folder).constData(), &st) == 0) {
    const auto free = static_cast<long double>(st.f_bavail) * static_cast<long double>(st.f_frsize);
    if (static_cast<long double>(announced) > free)
      return "Refused: " + QString::number(announced) + " bytes do not fit in the free space of " + folder + " (" +
             QString::number(static_cast<qint64>(free)) + " bytes)";
  }
  return std::nullopt;
}

QStringList localIpv4Addresses() {
  QStringList out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.push_back(QString::fromLatin1(buf));
  }
  ::freeifaddrs(list);
  return out;
}

QByteArray tcpUploadHeader(const QString& token, int kind, const QString& path, std::uint64_t size) {
  QByteArray out = token.toLatin1();
  QByteArray utf8 = path.toUtf8();
  out.append(static_cast<char>(kind));
  out.append(static_cast<char>((utf8.size() >> 8) & 0xFF));
  out.append(static_cast<char>(utf8.size() & 0xFF));
  out.append(utf8);
  for (int shift = 56; shift >= 0; shift -= 8) out.append(static_cast<char>((size >> shift) & 0xFF));
  return out;
}

Future<base::Result<TcpTransferInfo>> requestTcpTransferInfo(Clock& clock, std::shared_ptr<TcpInfoChains> chains,
                                                             std::shared_ptr<SessionDataChannel> channel) {
  const SessionDataChannel* key = channel.get();
  Future<void> previous = chains->count(key) ? (*chains)[key] : completedFuture();
  Promise<base::Result<TcpTransferInfo>> result;
  Promise<void> turnDone;
  (*chains)[key] = turnDone.future();
  previous.then([&clock, chains, channel, result, turnDone, key]() mutable {
    auto before = channel->onTextMessage;
    channel->onTextMessage = [before, result](const QString& text) mutable {
      if (before) before(text);
      auto message = messages::parse_json_value(text.toStdString());
      if (!message.ok()) return;
      const file_channel::Reply reply = file_channel::read_reply(*message);
      if (reply.kind != file_channel::ReplyKind::tcp_transfer_info) return;
      auto parsed = parseTcpTransferInfo(reply);
      if (auto* refused = std::get_if<QString>(&parsed)) {
        result.resolve(base::Err(refused->toStdString()));
        return;
      }
      result.resolve(std::get<TcpTransferInfo>(std::move(parsed)));
    };
    if (!channel->isOpen())
      result.resolve(base::Err("file channel not open"));
    else if (base::Status asked = channel->sendText(QString::fromStdString(file_channel::tcp_transfer_info_request()));
             !asked.ok())
      result.resolve(asked.err());
    auto waiting = withTimeout(clock, result.future(), kTcpInfoTimeoutMs, "Timed out waiting for tcp_transfer_info");
    waiting.then([chains, channel, before, turnDone, key]() mutable {
      channel->onTextMessage = before;
      auto it = chains->find(key);
      if (it != chains->end() && it->second.sameAs(turnDone.future())) chains->erase(it);
      turnDone.resolve();
    });
    waiting.then([result](const base::Result<TcpTransferInfo>& got) mutable {
      // Late: the time limit's error; an answer in time has ended `result` already.
      if (!got.ok()) result.fail(got.err());
    });
  });
  // The caller sees the answer only after the handler was put back, with the address the
  // session reaches the host at.
  Promise<base::Result<TcpTransferInfo>> out;
  Future<void> restored = turnDone.future();
  restored.then([out, result, channel]() mutable {
    base::Result<TcpTransferInfo> answer = result.future().get();
    if (!answer.ok()) return out.resolve(std::move(answer));
    auto asked = channel->remoteAddress();
    asked.then([out, info = std::move(*answer)](const std::optional<QString>& address) mutable {
      // Without the address there is no direct route: the candidates check refuses it.
      info.hostAddress = address;
      out.resolve(base::Result<TcpTransferInfo>(std::move(info)));
    });
  });
  return out.future();
}

Future<base::Status> tcpUpload(Clock& clock, QString filePath, TcpTransferInfo info, CancelTest cancelled, QString path,
                               TransferProgress onProgress, int kind) {
  if (auto refusal = pathFieldRefusal(path))
    return completedFuture(base::Status(base::Err(kHostRefusal, refusal->toStdString())));
  auto* job = new UploadJob(clock, std::move(filePath), std::move(info), std::move(cancelled), std::move(path),
                            std::move(onProgress), kind);
  return job->start();
}

Future<base::Result<TcpDownloaded>> tcpDownload(Clock& clock, TcpTransferInfo info, CancelTest cancelled,
                                                QString localPath, std::optional<std::int64_t> listedSize,
                                                TransferProgress onProgress, QString remotePath) {
  if (auto refusal = pathFieldRefusal(remotePath))
    return completedFuture(base::Result<TcpDownloaded>(base::Err(kHostRefusal, refusal->toStdString())));
  auto* job = new DownloadJob(clock, std::move(info), std::move(cancelled), std::move(localPath), listedSize,
                              std::move(onProgress), std::move(remotePath));
  return job->start();
}

}  // namespace app
