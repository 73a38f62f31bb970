#include "file_transfer_service.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "base/uuid.h"
#include "messages/data_channels.h"
#include "file_channel/protocol.h"
#include "messages/json.h"
#include "async_task.h"
#include "clock.h"
#include "download_writer.h"
#include "session_peer.h"
#include "app_log.h"

namespace app {

namespace {

constexpr const char* kFileTransferServiceTag = "FileTransfer";
constexpr qint64 kReadBlock = 256 * 1024;
constexpr std::uint64_t kPollEveryBytes = 262144;
constexpr std::uint64_t kPauseAboveBytes = 4194304;
constexpr std::uint64_t kResumeAtBytes = 1048576;

base::Result<QString> newUuid() {
  auto id = base::Uuid::new_v4();
  if (!id.ok()) return base::Err(id.kind(), "Cannot make a transfer id: " + id.error());
  return QString::fromStdString(id.value().hyphenated());
}

std::string utf8(const QString& s) { return s.toStdString(); }

std::optional<QDateTime> lenientDate(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const QString text = QString::fromStdString(*v);
  QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
  if (!t.isValid()) return std::nullopt;
  return t;
}

}  // namespace

FileEntry FileEntry::fromListed(const file_channel::ListedEntry& o) {
  FileEntry e;
  // Shown as a download would save it: an override or an invisible character is spelled out.
  e.name = visibleName(QString::fromStdString(o.name));
  e.path = QString::fromStdString(o.path);
  e.isDirectory = o.is_directory;
  e.size = o.size;
  e.modifiedTime = lenientDate(o.modified_time);
  return e;
}

void buildUploadChunkFrame(std::vector<std::uint8_t>& out, const QByteArray& idPrefix, std::uint32_t index,
                           const char* data, std::size_t size) {
  data_channels::write_upload_chunk_frame(
      out, std::string_view(idPrefix.constData(), static_cast<std::size_t>(idPrefix.size())), index,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size));
}

QString remoteUploadTarget(const QString& folder, const QString& fileName) {
  QString sep;
  if (folder.endsWith('\\') || folder.endsWith('/'))
    sep = "";
  else if (folder.contains('/'))
    sep = "/";
  else
    sep = "\\";
  return folder + sep + fileName;
}

namespace {

QString lastComponent(const QString& remotePath) {
  static const QRegularExpression separators("[/\\\\]");
  QStringList parts = remotePath.split(separators);
  return parts.isEmpty() ? QString() : parts.last();
}

}  // namespace

std::optional<QString> safeDownloadName(const QString& remotePath) {
  if (downloadRefusal(remotePath, std::nullopt)) return std::nullopt;
  return lastComponent(remotePath);
}

std::optional<QString> downloadRefusal(const QString& remotePath, const std::optional<QString>& listedName) {
  QString name = lastComponent(remotePath);
  if (name.isEmpty() || name == "." || name == "..")
    return "Refused: the host's path names no file: " + visibleName(remotePath);
  if (hasDeceivingCharacter(name))
    return "Refused: the host's file name holds control or invisible characters (" + visibleName(name) + ")";
  if (listedName && *listedName != name)
    return "Refused: the host listed \"" + *listedName + "\" but its path names \"" + name + "\"";
  if (name.startsWith('.')) return "Refused: the host's file name begins with a dot (" + name + ")";
  // Its folders too: a CR LF there would start a line of whatever the request reaches.
  return pathFieldRefusal(remotePath);
}

// ---- transfer context ----

struct FileTransferNotifier::Context {
  explicit Context(Clock& clock) : clock(clock), sampleTime(clock.nowMs()) {}
  Clock& clock;
  QString transferId;
  QString fileName;
  QString localPath;
  bool isUpload = false;
  std::shared_ptr<SessionDataChannel> channel;
  TransferProgress onProgress;
  std::function<void(std::int64_t)> onDiskAck;
  std::int64_t totalSize = 0;
  std::int64_t transferredBytes = 0;
  double bytesPerSecond = 0;
  bool cancelled = false;
  Promise<base::Status> ready;
  Promise<base::Status> done;
  std::shared_ptr<DownloadWriter> output;
  // The size the listing showed for a download, when it did.
  std::optional<std::int64_t> listedSize;
  // The name a download was stored under when its own was taken.
  std::optional<QString> savedAs;
  std::uint32_t nextChunkIndex = 0;
  std::int64_t writtenBytes = 0;
  std::int64_t ackedBytes = 0;
  std::int64_t sampleTime;
  std::int64_t sampleBytes = 0;
  // Upload pacing.
  std::uint64_t handed = 0;
  std::uint64_t sincePoll = 0;
  std::uint64_t buffered = 0;
  std::vector<std::uint8_t> frame;

  void setProgress(std::int64_t bytes, std::optional<double> bps = std::nullopt) {
    transferredBytes = bytes;
    if (bps) {
      bytesPerSecond = *bps;
    } else {
      std::int64_t now = clock.nowMs();
      std::int64_t elapsed = now - sampleTime;
      if (elapsed >= 250) {
        double sample = static_cast<double>(bytes - sampleBytes) * 1000.0 / static_cast<double>(elapsed);
        bytesPerSecond = bytesPerSecond == 0 ? sample : 0.65 * bytesPerSecond + 0.35 * sample;
        sampleTime = now;
        sampleBytes = bytes;
      }
    }
    double progress =
        totalSize > 0 ? std::clamp(static_cast<double>(bytes) / static_cast<double>(totalSize), 0.0, 1.0) : 0.0;
    if (onProgress) onProgress(progress, bytesPerSecond);
  }
  void resetProgress() {
    transferredBytes = 0;
    bytesPerSecond = 0;
    sampleTime = clock.nowMs();
    sampleBytes = 0;
    if (onProgress) onProgress(0, 0);
  }
};

namespace {

// The file was stored at `saved`, which names another file than asked for when that was taken.
void noteSaved(FileTransferNotifier::Context& ctx, const QString& saved) {
  if (saved != ctx.localPath) ctx.savedAs = saved.section('/', -1);
  ctx.localPath = saved;
}

}  // namespace

// ---- notifier ----

FileTransferNotifier::FileTransferNotifier(QString sessionId, Clock& clock)
    : clock_(clock), sessionId_(std::move(sessionId)) {}

FileTransferNotifier::~FileTransferNotifier() {
  gate_.close();
  if (channel_) channel_->clearHandlers();
}

std::shared_ptr<FileTransferNotifier::Context> FileTransferNotifier::find(const QString& id) const {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second;
}

void FileTransferNotifier::setError(std::optional<QString> error) {
  if (state_.error == error) return;
  state_.error = std::move(error);
  emit errorChanged();
}

void FileTransferNotifier::setLoading(bool loading) {
  if (state_.isLoading == loading) return;
  state_.isLoading = loading;
  emit loadingChanged();
}

void FileTransferNotifier::addTransfer(TransferInfo info) {
  transferModel_.append(std::move(info));
  setError(std::nullopt);
}

void FileTransferNotifier::setFileChannel(std::shared_ptr<SessionDataChannel> channel) {
  if (!channel) return;
  if (channel_ && channel_->label() == "file-bulk" && channel_->isOpen() && channel->label() != "file-bulk") return;
  if (channel != channel_) directTcpUnavailable_ = false;
  if (channel->label() == "file-bulk") {
    dedicatedReady_.resolve();
  } else if (channel_ && channel_ != channel) {
    dedicatedReady_ = Promise<void>();
    dedicatedUnavailable_ = false;
  }
  channel_ = channel;
  const SessionDataChannel* raw = channel.get();
  channel->onTextMessage = gate_.bind([this](const QString& text) { handleText(text); });
  channel->onBinaryMessage = gate_.bind([this](const std::vector<std::uint8_t>& frame) { handleBinary(frame); });
  channel->onStateChange = gate_.bind([this, raw](rtc::DataChannelState st) {
    if (st == rtc::DataChannelState::Closing || st == rtc::DataChannelState::Closed) handleChannelState(raw);
  });
  logs::info(kFileTransferServiceTag, "File channel connected");
}

void FileTransferNotifier::handleChannelState(const SessionDataChannel* channel) {
  if (channel_.get() == channel) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) p.resolve(base::Err("File transport disconnected"));
  }
  std::vector<QString> ids;
  for (auto& [id, ctx] : transfers_)
    if (ctx->channel.get() == channel) ids.push_back(id);
  for (const QString& id : ids) {
    auto ctx = find(id);
    ctx->ready.resolve(base::Err("File transport disconnected"));
    ctx->done.resolve(base::Err("File transport disconnected"));
    failTransfer(id, "Exception: File transport disconnected");
  }
}

base::Status FileTransferNotifier::sendMessageOn(const std::shared_ptr<SessionDataChannel>& channel,
                                                 const std::string& json) {
  if (!channel || !channel->isOpen()) {
    logs::warning(kFileTransferServiceTag, "Cannot send message: file channel not open");
    return base::ok();
  }
  return channel->sendText(QString::fromStdString(json));
}

base::Status FileTransferNotifier::sendMessage(const std::string& json) {
  if (!channel_) {
    logs::warning(kFileTransferServiceTag, "Cannot send message: file channel not ready");
    return base::ok();
  }
  return sendMessageOn(channel_, json);
}

Future<base::Status> FileTransferNotifier::ensureChannelReady() {
  auto self = shared_from_this();
  if (!(channel_ && channel_->label() == "file-bulk") && !dedicatedUnavailable_) {
    auto waiting = withTimeout(clock_, dedicatedReady_.future(), kDedicatedWaitMs, "dedicated file transport");
    base::Status dedicated = co_await waiting;
    if (dedicated.kind() == base::ErrorKind::timed_out) {
      dedicatedUnavailable_ = true;
      logs::info(kFileTransferServiceTag, "Dedicated file transport unavailable; using legacy channel");
    }
  }
  std::int64_t deadline = clock_.nowMs() + kChannelWaitMs;
  while (!(channel_ && channel_->isOpen())) {
    if (clock_.nowMs() >= deadline)
      co_return base::Err("Not connected to the host (file channel closed). Reconnect and try again.");
    auto pause = delay(clock_, kChannelPollMs);
    co_await pause;
  }
  co_return base::ok();
}

Future<base::Result<std::vector<FileEntry>>> FileTransferNotifier::listDirectory(QString path) {
  auto self = shared_from_this();
  auto listing = listOnce(path);
  base::Result<std::vector<FileEntry>> entries = co_await listing;
  if (!entries.ok()) {
    setLoading(false);
    setError(QString::fromStdString(entries.error()));
    co_return entries;
  }
  entryModel_.replace(*entries);
  if (state_.currentPath != path) {
    state_.currentPath = path;
    emit currentPathChanged();
  }
  setLoading(false);
  setError(std::nullopt);
  co_return entries;
}

Future<base::Result<std::vector<FileEntry>>> FileTransferNotifier::listOnce(QString path) {
  auto self = shared_from_this();
  auto ready = ensureChannelReady();
  if (base::Status open = co_await ready; !open.ok()) co_return open.err();
  if (auto refusal = pathFieldRefusal(path)) co_return base::Err(refusal->toStdString());
  setLoading(true);
  setError(std::nullopt);
  base::Result<QString> made = newUuid();
  if (!made.ok()) co_return made.err();
  QString id = *made;
  Promise<base::Result<std::vector<FileEntry>>> p;
  pending_[id] = p;
  base::Status asked = sendMessage(file_channel::list_directory(utf8(id), utf8(path)));
  if (!asked.ok()) {
    pending_.erase(id);
    co_return asked.err();
  }
  auto waiting = withTimeout(clock_, p.future(), kListTimeoutMs, "Directory listing timeout");
  base::Result<std::vector<FileEntry>> entries = co_await waiting;
  if (!entries.ok() && entries.kind() == base::ErrorKind::timed_out) pending_.erase(id);
  co_return entries;
}

Future<base::Status> FileTransferNotifier::uploadFile(QString localPath, QString remoteFolder) {
  return uploadOnce(std::move(localPath), std::move(remoteFolder), nullptr);
}

Future<base::Status> FileTransferNotifier::uploadFileToDesktop(QString localPath, TransferProgress onProgress) {
  return uploadOnce(std::move(localPath), std::nullopt, std::move(onProgress));
}

Future<base::Status> FileTransferNotifier::uploadOnce(QString localPath, std::optional<QString> remoteFolder,
                                                      TransferProgress onProgress) {
  auto self = shared_from_this();
  auto ready = ensureChannelReady();
  if (base::Status open = co_await ready; !open.ok()) co_return open;
  std::shared_ptr<SessionDataChannel> channel = channel_;
  QFileInfo fi(localPath);
  if (!fi.exists() || !fi.isFile())
    co_return base::Err(base::ErrorKind::not_found, ("File not found: " + localPath).toStdString());
  // Local paths are POSIX: the name follows the last "/".
  QString fileName = localPath.section('/', -1);
  std::int64_t size = fi.size();
  base::Result<QString> made = newUuid();
  if (!made.ok()) co_return made.err();
  QString id = *made;
  bool desktop = !remoteFolder.has_value();
  QString target = desktop ? "Desktop/" + fileName : remoteUploadTarget(*remoteFolder, fileName);
  if (auto refusal = pathFieldRefusal(target)) co_return base::Err(refusal->toStdString());
  logs::info(kFileTransferServiceTag, "Starting upload: " + fileName + " (" + QString::number(size) + " bytes)");
  auto ctx = std::make_shared<Context>(clock_);
  ctx->transferId = id;
  ctx->fileName = fileName;
  ctx->localPath = localPath;
  ctx->isUpload = true;
  ctx->channel = channel;
  ctx->onProgress = std::move(onProgress);
  ctx->totalSize = size;
  registerTransfer(ctx, target);

  auto moving = uploadSteps(ctx, remoteFolder, target);
  base::Status moved = co_await moving;
  if (!moved.ok() && transfers_.count(id)) failTransfer(id, QString::fromStdString(moved.error()));
  co_return moved;
}

Future<base::Status> FileTransferNotifier::uploadSteps(std::shared_ptr<Context> ctx,
                                                       std::optional<QString> remoteFolder, QString target) {
  auto self = shared_from_this();
  if (!directTcpUnavailable_) {
    auto trying = uploadDirect(ctx, !remoteFolder.has_value(), target);
    base::Result<bool> moved = co_await trying;
    if (!moved.ok()) co_return moved.err();
    if (*moved) co_return base::ok();
    ctx->resetProgress();
    updateTransferProgress(ctx->transferId);
  }
  auto sending = uploadOverChannel(ctx, remoteFolder);
  co_return co_await sending;
}

// True when the direct route carried the file; false when the data channel has to.
Future<base::Result<bool>> FileTransferNotifier::uploadDirect(std::shared_ptr<Context> ctx, bool desktop,
                                                              QString target) {
  auto self = shared_from_this();
  const QString localPath = ctx->localPath;
  const std::int64_t size = ctx->totalSize;
  QString direct = desktop ? ctx->fileName : target;
  auto progress = gate_.bind([this, ctx, size](double fraction, double speed) {
    ctx->setProgress(static_cast<std::int64_t>(std::llround(fraction * static_cast<double>(size))), speed);
    updateTransferProgress(ctx->transferId);
  });
  int kind = desktop ? kTcpKindDesktopUpload : kTcpKindPathUpload;
  auto trying = viaDirectRoute(ctx, [=](TcpTransferInfo tcp) {
    return tcpUpload(
        ctx->clock, localPath, tcp, [ctx] { return ctx->cancelled; }, direct, progress, kind);
  });
  co_return co_await trying;
}

// Start, the host's acceptance, the chunks, the end and the host's confirmation.
Future<base::Status> FileTransferNotifier::uploadOverChannel(std::shared_ptr<Context> ctx,
                                                             std::optional<QString> remoteFolder) {
  auto self = shared_from_this();
  const QString id = ctx->transferId, fileName = ctx->fileName;
  const std::int64_t size = ctx->totalSize;
  const std::shared_ptr<SessionDataChannel> channel = ctx->channel;
  const bool desktop = !remoteFolder.has_value();
  base::Status started =
      desktop ? sendMessageOn(channel, file_channel::desktop_upload_start(utf8(id), utf8(fileName), size))
              : sendMessageOn(channel, file_channel::upload_start(utf8(id), utf8(fileName), utf8(*remoteFolder), size));
  if (!started.ok()) co_return started;
  auto accepting = withTimeout(clock_, ctx->ready.future(), kReadyTimeoutMs, "Upload was not accepted within 30 s");
  if (base::Status accepted = co_await accepting; !accepted.ok()) co_return accepted;
  auto streaming = sendFileStream(ctx, ctx->localPath);
  if (base::Status streamed = co_await streaming; !streamed.ok()) co_return streamed;
  base::Status ended = desktop ? sendMessageOn(channel, file_channel::desktop_upload_done(utf8(id), size))
                               : sendMessageOn(channel, file_channel::upload_complete(utf8(id)));
  if (!ended.ok()) co_return ended;
  auto finishing =
      withTimeout(clock_, ctx->done.future(), kUploadDoneTimeoutMs, "Upload was not confirmed within 600 s");
  co_return co_await finishing;
}

void FileTransferNotifier::registerTransfer(const std::shared_ptr<Context>& ctx, const QString& remotePath) {
  transfers_[ctx->transferId] = ctx;
  TransferInfo ti;
  ti.id = ctx->transferId;
  ti.fileName = ctx->fileName;
  ti.path = ctx->localPath;
  ti.remotePath = remotePath;
  ti.isUpload = ctx->isUpload;
  ti.totalBytes = ctx->isUpload ? ctx->totalSize : 0;
  addTransfer(std::move(ti));
}

// True when the direct route moved the file (the transfer is then complete). A cancel or a
// refusal of what the host announced ends the transfer; any other failure sends this and every
// later transfer on the channel over the channel.
Future<base::Result<bool>> FileTransferNotifier::viaDirectRoute(
    std::shared_ptr<Context> ctx, std::function<Future<base::Status>(TcpTransferInfo)> move) {
  auto self = shared_from_this();
  auto asking = requestTcpTransferInfo(clock_, infoChains_, ctx->channel);
  base::Result<TcpTransferInfo> tcp = co_await asking;
  base::Status moved = tcp.ok() ? base::ok() : base::Status(tcp.err());
  if (tcp.ok()) {
    auto moving = move(std::move(*tcp));
    moved = co_await moving;
  }
  if (moved.ok()) {
    auto completing = completeTransfer(ctx->transferId);
    co_await completing;
    co_return true;
  }
  if (ctx->cancelled || moved.kind() == kHostRefusal) co_return moved.err();
  directTcpUnavailable_ = true;
  logs::info(kFileTransferServiceTag,
             "Same-LAN TCP path unavailable; using ICE/STUN file channel: " + QString::fromStdString(moved.error()));
  co_return false;
}

Future<base::Status> FileTransferNotifier::storeDirectDownload(TcpTransferInfo tcp, std::shared_ptr<Context> ctx,
                                                               std::function<void(double, double)> progress,
                                                               QString localPath, QString remotePath) {
  auto moving = tcpDownload(
      ctx->clock, tcp, [ctx] { return ctx->cancelled; }, localPath, ctx->listedSize, std::move(progress), remotePath);
  base::Result<TcpDownloaded> got = co_await moving;
  if (!got.ok()) co_return got.err();
  ctx->totalSize = got->bytes;
  ctx->transferredBytes = got->bytes;
  noteSaved(*ctx, got->path);
  co_return base::ok();
}

void FileTransferNotifier::pollBuffered(const std::shared_ptr<Context>& ctx) {
  ctx->buffered = ctx->channel->bufferedAmount();
  ctx->sincePoll = 0;
  std::int64_t delivered = static_cast<std::int64_t>(ctx->handed) - static_cast<std::int64_t>(ctx->buffered);
  ctx->setProgress(std::clamp<std::int64_t>(delivered, 0, ctx->totalSize));
  updateTransferProgress(ctx->transferId);
}

Future<base::Status> FileTransferNotifier::drainBelow(std::shared_ptr<Context> ctx, std::uint64_t limit) {
  auto self = shared_from_this();
  pollBuffered(ctx);
  std::int64_t notedAt = clock_.nowMs();
  std::uint64_t noted = ctx->buffered;
  while (ctx->buffered > limit) {
    if (ctx->cancelled) co_return base::Err("Transfer cancelled");
    if (!ctx->channel->isOpen()) co_return base::Err("File channel disconnected during upload");
    auto pause = delay(clock_, 5);
    co_await pause;
    pollBuffered(ctx);
    if (ctx->buffered < noted) {
      noted = ctx->buffered;
      notedAt = clock_.nowMs();
    } else if (clock_.nowMs() - notedAt > kDrainStallMs) {
      co_return base::Err(base::ErrorKind::timed_out, "File channel stopped making progress");
    }
  }
  co_return base::ok();
}

Future<base::Status> FileTransferNotifier::sendFileStream(std::shared_ptr<Context> ctx, QString localPath) {
  auto self = shared_from_this();
  QFile file(localPath);
  if (!file.open(QIODevice::ReadOnly))
    co_return base::Err(("Cannot read " + localPath + ": " + file.errorString()).toStdString());
  QByteArray prefix = ctx->transferId.toUtf8().left(36);
  std::uint32_t index = 0;
  ctx->handed = ctx->sincePoll = ctx->buffered = 0;
  for (;;) {
    QByteArray block = file.read(kReadBlock);
    if (block.isEmpty()) {
      if (file.error() != QFileDevice::NoError) co_return base::Err(file.errorString().toStdString());
      break;
    }
    for (qsizetype offset = 0; offset < block.size(); offset += static_cast<qsizetype>(kUploadChunkBytes)) {
      std::size_t chunk = std::min<std::size_t>(kUploadChunkBytes, static_cast<std::size_t>(block.size() - offset));
      if (ctx->cancelled) co_return base::Err("Transfer cancelled");
      buildUploadChunkFrame(ctx->frame, prefix, index, block.constData() + offset, chunk);
      if (!ctx->channel->isOpen()) co_return base::Err("File channel disconnected during upload");
      if (base::Status sent = ctx->channel->sendBinary(ctx->frame); !sent.ok()) co_return sent;
      ctx->handed += chunk;
      ctx->sincePoll += chunk;
      if (ctx->sincePoll >= kPollEveryBytes) {
        pollBuffered(ctx);
        if (ctx->buffered >= kPauseAboveBytes) {
          auto draining = drainBelow(ctx, kResumeAtBytes);
          if (base::Status drained = co_await draining; !drained.ok()) co_return drained;
        }
      }
      ++index;
    }
  }
  file.close();
  auto draining = drainBelow(ctx, 0);
  if (base::Status drained = co_await draining; !drained.ok()) co_return drained;
  ctx->transferredBytes = ctx->totalSize;
  updateTransferProgress(ctx->transferId);
  co_return base::ok();
}

Future<base::Status> FileTransferNotifier::downloadFile(QString remotePath, QString localFolder) {
  return downloadOnce(std::move(remotePath), std::move(localFolder));
}

Future<base::Status> FileTransferNotifier::downloadOnce(QString remotePath, QString localFolder) {
  auto self = shared_from_this();
  auto ready = ensureChannelReady();
  if (base::Status open = co_await ready; !open.ok()) co_return open;
  const FileEntry* listed = listedEntry(remotePath);
  if (auto refusal = downloadRefusal(remotePath, listed ? std::optional<QString>(listed->name) : std::nullopt)) {
    if (base::Status shown = refuseDownload(listed ? listed->name : visibleName(remotePath), remotePath, *refusal);
        !shown.ok())
      co_return shown;
    co_return base::Err(refusal->toStdString());
  }
  std::optional<QString> name = safeDownloadName(remotePath);
  QString localPath = (localFolder.endsWith('/') ? localFolder : localFolder + "/") + *name;
  if (auto refusal = pathFieldRefusal(localPath)) co_return base::Err(refusal->toStdString());
  base::Result<QString> made = newUuid();
  if (!made.ok()) co_return made.err();
  QString id = *made;
  logs::info(kFileTransferServiceTag, "Starting download: " + *name);
  auto ctx = std::make_shared<Context>(clock_);
  ctx->transferId = id;
  ctx->fileName = *name;
  ctx->localPath = localPath;
  ctx->channel = channel_;
  if (listed && !listed->isDirectory) ctx->listedSize = listed->size;
  std::weak_ptr<Context> weakCtx = ctx;
  ctx->onDiskAck = gate_.bind([this, weakCtx](std::int64_t written) {
    auto c = weakCtx.lock();
    if (!c) return;
    ignoreFailure(sendMessageOn(c->channel, file_channel::download_disk_ack(utf8(c->transferId), written)),
                  "an ack that does not go only holds the host back until the next one");
  });
  registerTransfer(ctx, remotePath);

  auto moving = downloadSteps(ctx, remotePath);
  base::Status moved = co_await moving;
  if (!moved.ok()) {
    auto aborting = abortDownload(ctx);
    co_await aborting;
    if (transfers_.count(id)) failTransfer(id, QString::fromStdString(moved.error()));
  }
  co_return moved;
}

Future<base::Status> FileTransferNotifier::downloadSteps(std::shared_ptr<Context> ctx, QString remotePath) {
  auto self = shared_from_this();
  const QString localPath = ctx->localPath;
  if (!directTcpUnavailable_) {
    auto progress = gate_.bind([this, ctx](double fraction, double speed) {
      ctx->bytesPerSecond = speed;
      updateTransfer(ctx->transferId, [&](TransferInfo& t) {
        t.progress = fraction;
        t.bytesPerSecond = speed;
      });
    });
    auto trying = viaDirectRoute(
        ctx, [=](TcpTransferInfo tcp) { return storeDirectDownload(tcp, ctx, progress, localPath, remotePath); });
    base::Result<bool> moved = co_await trying;
    if (!moved.ok()) co_return moved.err();
    if (*moved) co_return base::ok();
  }
  if (!ctx->output) {
    base::Result<std::shared_ptr<DownloadWriter>> created = DownloadWriter::create(partialPathFor(clock_, localPath));
    if (!created.ok()) co_return created.err();
    ctx->output = std::move(*created);
  }
  base::Status asked = sendMessageOn(
      ctx->channel,
      file_channel::download_request(utf8(ctx->transferId), utf8(remotePath), utf8(localPath), kDiskAckWindowBytes));
  if (!asked.ok()) co_return asked;
  auto finishing =
      withTimeout(clock_, ctx->done.future(), kDownloadDoneTimeoutMs, "Download did not finish within 7 days");
  co_return co_await finishing;
}

const FileEntry* FileTransferNotifier::listedEntry(const QString& remotePath) const {
  for (const FileEntry& e : entryModel_.rows())
    if (e.path == remotePath) return &e;
  return nullptr;
}

// A row that says why, so the user sees what was not saved.
base::Status FileTransferNotifier::refuseDownload(const QString& shownName, const QString& remotePath,
                                                  const QString& reason) {
  VR_TRY(QString id, newUuid());
  TransferInfo ti;
  ti.id = id;
  ti.fileName = shownName;
  ti.remotePath = remotePath;
  ti.status = TransferStatus::failed;
  ti.errorMessage = reason;
  addTransfer(std::move(ti));
  logs::warning(kFileTransferServiceTag, reason);
  return base::ok();
}

void FileTransferNotifier::cancelTransfer(const QString& transferId) {
  auto it = transfers_.find(transferId);
  if (it == transfers_.end()) return;
  auto ctx = it->second;
  transfers_.erase(it);
  ctx->cancelled = true;
  ignoreFailure(sendMessageOn(ctx->channel, file_channel::cancel_transfer(utf8(transferId))),
                "the transfer ends here whether the host hears of it or not");
  updateTransfer(transferId, [](TransferInfo& t) { t.status = TransferStatus::cancelled; });
  (void)abortDownload(ctx);
  ctx->ready.resolve(base::Err("Transfer cancelled"));
  ctx->done.resolve(base::Err("Transfer cancelled"));
}

void FileTransferNotifier::dispose() {
  if (disposed_) return;
  disposed_ = true;
  auto transfers = std::move(transfers_);
  transfers_.clear();
  for (auto& [id, ctx] : transfers) {
    (void)abortDownload(ctx);
    ctx->ready.resolve(base::Err("File transfer service disposed"));
    ctx->done.resolve(base::Err("File transfer service disposed"));
  }
  pending_.clear();
  if (channel_) channel_->clearHandlers();
}

// ---- what arrives on the channel ----

void FileTransferNotifier::handleText(const QString& text) {
  auto parsed = messages::parse_json_value(utf8(text));
  if (!parsed.ok() || !parsed->is_object()) {
    logs::warning(kFileTransferServiceTag,
                  "Failed to parse file message: " +
                      (parsed.ok() ? QString("not an object") : QString::fromStdString(parsed.error().display())));
    return;
  }
  using file_channel::ReplyKind;
  const file_channel::Reply m = file_channel::read_reply(*parsed);
  const QString requestId = QString::fromStdString(m.request_id);
  const QString transferId = QString::fromStdString(m.transfer_id);
  logs::debug(kFileTransferServiceTag, "Received file message: " + QString::fromStdString(m.type));
  auto errorOf = [&m] { return m.error ? QString::fromStdString(*m.error) : QString("Unknown error"); };
  switch (m.kind) {
    case ReplyKind::file_peer_status:
      if (m.state == "unavailable" || m.state == "error") {
        dedicatedUnavailable_ = true;
        dedicatedReady_.resolve();
      }
      break;
    case ReplyKind::list_response: {
      auto it = pending_.find(requestId);
      if (it == pending_.end()) return;
      auto p = it->second;
      pending_.erase(it);
      std::vector<FileEntry> entries;
      entries.reserve(m.entries.size());
      for (const auto& e : m.entries) entries.push_back(FileEntry::fromListed(e));
      p.resolve(std::move(entries));
      break;
    }
    case ReplyKind::desktop_upload_ready:
      if (auto ctx = find(requestId)) ctx->ready.resolve(base::ok());
      break;
    case ReplyKind::desktop_upload_complete:
      if (!requestId.isEmpty()) (void)completeTransfer(requestId);
      break;
    case ReplyKind::desktop_upload_error: handleTransferError(requestId, errorOf()); break;
    case ReplyKind::transfer_start:
      if (auto ctx = find(transferId)) {
        ctx->totalSize = m.total_size;
        if (!ctx->isUpload) {
          if (auto refusal = announcedSizeRefusal(ctx->totalSize, ctx->listedSize, ctx->localPath))
            return refuseRunning(ctx, *refusal);
        }
        ctx->ready.resolve(base::ok());
        updateTransferProgress(transferId);
      }
      break;
    case ReplyKind::transfer_complete:
      if (!transferId.isEmpty()) (void)completeTransfer(transferId);
      break;
    case ReplyKind::transfer_error: handleTransferError(transferId, errorOf()); break;
    case ReplyKind::error: {
      auto it = pending_.find(requestId);
      if (it == pending_.end()) return;
      auto p = it->second;
      pending_.erase(it);
      p.resolve(base::Err(errorOf().toStdString()));
      break;
    }
    // The direct-transfer offer is read by the request that asked for it.
    case ReplyKind::tcp_transfer_info:
    case ReplyKind::unknown: break;
  }
}

void FileTransferNotifier::handleTransferError(const QString& id, const QString& error) {
  if (id.isEmpty()) return;
  if (auto ctx = find(id)) {
    ctx->ready.resolve(base::Err(error.toStdString()));
    ctx->done.resolve(base::Err(error.toStdString()));
  }
  failTransfer(id, error);
}

// What the host announced or sent is refused: it is told to stop, the partial file goes.
void FileTransferNotifier::refuseRunning(const std::shared_ptr<Context>& ctx, const QString& reason) {
  ignoreFailure(sendMessageOn(ctx->channel, file_channel::cancel_transfer(utf8(ctx->transferId))),
                "the transfer fails here whether the host hears of it or not");
  handleTransferError(ctx->transferId, reason);
}

void FileTransferNotifier::handleBinary(const std::vector<std::uint8_t>& frame) {
  auto chunk = data_channels::read_chunk_frame(frame);
  if (!chunk) return;
  QString id = QString::fromLatin1(chunk->transfer_id.data(), static_cast<qsizetype>(chunk->transfer_id.size()));
  auto ctx = find(id);
  if (!ctx) {
    // Chunks still in flight after a failure or cancel: one line per transfer, not per chunk.
    if (id != lastUnknownTransfer_) {
      lastUnknownTransfer_ = id;
      logs::warning(kFileTransferServiceTag, "Unknown transfer ID: " + QString::fromStdString(logs::peerText(id)));
    }
    return;
  }
  receiveChunk(ctx, chunk->index, chunk->data);
  updateTransferProgress(id);
}

void FileTransferNotifier::receiveChunk(const std::shared_ptr<Context>& ctx, std::uint32_t index,
                                        std::span<const std::uint8_t> data) {
  if (ctx->isUpload || !ctx->output) return;
  const auto size = static_cast<std::int64_t>(data.size());
  const std::int64_t bound = ctx->totalSize > 0 ? ctx->totalSize : ctx->listedSize.value_or(-1);
  if (bound >= 0 && ctx->transferredBytes + size > bound)
    return refuseRunning(ctx, "Refused: the host sent more than the " + QString::number(bound) + " bytes of the file");
  if (ctx->output->queuedBytes() + data.size() > kDownloadQueueLimitBytes)
    return refuseRunning(ctx, "Refused: the host ran " + QString::number(ctx->output->queuedBytes()) +
                                  " bytes ahead of the disk, past its acknowledgements");
  if (index != ctx->nextChunkIndex) {
    ctx->done.resolve(base::Err(("Out-of-order file chunk: expected " + QString::number(ctx->nextChunkIndex) +
                                 ", got " + QString::number(index))
                                    .toStdString()));
    return;
  }
  ++ctx->nextChunkIndex;
  std::weak_ptr<Context> weak = ctx;
  ctx->output->append(std::vector<std::uint8_t>(data.begin(), data.end()),
                      [weak](std::int64_t written, std::optional<QString> error) {
                        auto c = weak.lock();
                        if (!c) return;
                        if (error) {
                          c->done.resolve(base::Err(error->toStdString()));
                          return;
                        }
                        c->writtenBytes = written;
                        if (c->writtenBytes - c->ackedBytes >= kDiskAckStepBytes) {
                          c->ackedBytes = c->writtenBytes;
                          if (c->onDiskAck) c->onDiskAck(c->writtenBytes);
                        }
                      });
  ctx->setProgress(ctx->transferredBytes + static_cast<std::int64_t>(data.size()));
}

Future<base::Status> FileTransferNotifier::finishDownload(std::shared_ptr<Context> ctx) {
  if (ctx->isUpload || !ctx->output) co_return base::ok();
  auto closing = ctx->output->close();
  if (base::Status closed = co_await closing; !closed.ok()) co_return closed;
  if (ctx->writtenBytes != ctx->ackedBytes) {
    ctx->ackedBytes = ctx->writtenBytes;
    if (ctx->onDiskAck) ctx->onDiskAck(ctx->writtenBytes);
  }
  if (ctx->totalSize > 0 && ctx->totalSize != ctx->transferredBytes) {
    auto aborting = abortDownload(ctx);
    co_await aborting;
    co_return base::Err(base::ErrorKind::invalid_data,
                        ("Incomplete download: received " + QString::number(ctx->transferredBytes) + " of " +
                         QString::number(ctx->totalSize) + " bytes")
                            .toStdString());
  }
  base::Result<QString> saved = ctx->output->commit(ctx->localPath);
  if (!saved.ok()) co_return saved.err();
  noteSaved(*ctx, *saved);
  ctx->output.reset();
  co_return base::ok();
}

Future<void> FileTransferNotifier::abortDownload(std::shared_ptr<Context> ctx) {
  if (ctx->isUpload || !ctx->output) co_return;
  std::shared_ptr<DownloadWriter> out = std::move(ctx->output);
  ctx->output.reset();
  auto discarding = out->discard();
  co_await discarding;
}

Future<void> FileTransferNotifier::completeTransfer(QString id) {
  auto self = shared_from_this();
  auto ctx = find(id);
  if (!ctx) co_return;
  transfers_.erase(id);
  if (!ctx->isUpload) {
    auto finishing = finishDownload(ctx);
    base::Status saved = co_await finishing;
    if (!saved.ok()) {
      auto aborting = abortDownload(ctx);
      co_await aborting;
      failTransfer(id, "Failed to save file: " + errText(saved.err()));
      ctx->done.resolve(saved);
      co_return;
    }
    logs::info(kFileTransferServiceTag, "File saved: " + ctx->localPath);
  }
  updateTransfer(id, [&](TransferInfo& t) {
    t.status = TransferStatus::completed;
    t.path = ctx->localPath;
    t.savedAs = ctx->savedAs;
    t.progress = 1.0;
    if (ctx->totalSize >= 1) t.bytesTransferred = ctx->totalSize;
    t.bytesPerSecond = ctx->bytesPerSecond;
  });
  ctx->done.resolve(base::ok());
  logs::info(kFileTransferServiceTag, "Transfer completed: " + ctx->fileName);
}

void FileTransferNotifier::failTransfer(const QString& id, const QString& error) {
  auto it = transfers_.find(id);
  if (it != transfers_.end()) {
    auto ctx = it->second;
    transfers_.erase(it);
    (void)abortDownload(ctx);
  }
  updateTransfer(id, [&](TransferInfo& t) {
    t.status = TransferStatus::failed;
    t.errorMessage = error;
  });
  logs::error(kFileTransferServiceTag, "Transfer failed: " + error);
}

void FileTransferNotifier::updateTransfer(const QString& id, const std::function<void(TransferInfo&)>& change) {
  transferModel_.update([&](const TransferInfo& t) { return t.id == id; }, change);
  setError(std::nullopt);
}

void FileTransferNotifier::updateTransferProgress(const QString& id) {
  auto ctx = find(id);
  if (!ctx) return;
  updateTransfer(id, [&](TransferInfo& t) {
    t.progress =
        ctx->totalSize < 1 ? 0.0 : static_cast<double>(ctx->transferredBytes) / static_cast<double>(ctx->totalSize);
    t.bytesTransferred = ctx->transferredBytes;
    t.totalBytes = ctx->totalSize;
    t.bytesPerSecond = ctx->bytesPerSecond;
  });
}

// ---- per session ----

FileTransfers::FileTransfers(Clock& clock) : clock_(clock) {}

FileTransfers::~FileTransfers() {
  for (auto& [id, n] : notifiers_) n->dispose();
}

std::shared_ptr<FileTransferNotifier> FileTransfers::forSession(const QString& sessionId) {
  auto& slot = notifiers_[sessionId];
  if (!slot) slot = std::make_shared<FileTransferNotifier>(sessionId, clock_);
  return slot;
}

std::shared_ptr<FileTransferNotifier> FileTransfers::find(const QString& sessionId) const {
  auto it = notifiers_.find(sessionId);
  return it == notifiers_.end() ? nullptr : it->second;
}

}  // namespace app
