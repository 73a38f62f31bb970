// The core's headers come before Qt's, whose "slots" macro they would not survive.
#include "file_channel/disk.h"
#include "file_channel/path_rules.h"
#include "file_channel/protocol.h"
#include "messages/data_channels.h"
#include "messages/writer.h"
#include "platform/user_files.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <filesystem>

#include <unistd.h>

#include "in_app_file_service.h"
#include "clock.h"
#include "app_log.h"
#include "ordered_worker.h"
#include "async_task.h"

namespace app {

namespace fs = std::filesystem;
using file_channel::ChunkCheck;
using file_channel::RequestKind;
using file_channel::Room;

namespace {

const QString kInAppFileServiceTag = QStringLiteral("HostService");
QString q(const std::string& s) { return QString::fromStdString(s); }
// Paths, names and ids come from the viewer: escaped and cut in the log.
QString peer(const std::string& s) { return q(logs::peerText(q(s))); }
QString peer(const QString& s) { return q(logs::peerText(s)); }
constexpr std::uint64_t kPaceEveryBytes = 262'144;
constexpr std::uint64_t kSendPauseAboveBytes = 4'194'304;
constexpr std::uint64_t kSendResumeAtBytes = 1'048'576;
constexpr std::int64_t kDrainStepMs = 5;
constexpr std::int64_t kNoProgressMs = 120'000;
constexpr std::size_t kReadBlockBytes = kDownloadChunkBytes * 16;

std::string errnoString(int e) { return std::error_code(e, std::generic_category()).message(); }

// create_directories tells only by throwing; its text is what the viewer is sent.
base::Status makeDirectories(const std::string& dir) {
  try {
    fs::create_directories(dir);
  } catch (const fs::filesystem_error& e) {
    return base::Err(e.what());
  }
  return base::ok();
}

const char* const kDownloadDisconnected = "File channel disconnected during download";

}  // namespace

// One upload's file; its fields past `targetPath` belong to the file thread.
struct LocalHostUploadSink {
  QString fileName;
  bool desktop = false;
  std::string targetPath, tempPath;
  file_channel::UploadCount count;  // its `declared` is set before the file thread sees the sink
  std::shared_ptr<file_channel::OpenFile> file;
  bool closed = false;
  std::string error;

  // On the file thread. The temporary file is made anew, never through a link.
  base::Status create() {
    ::unlink(tempPath.c_str());
    auto made = file_channel::create_new_file(tempPath, 0600);
    if (!made.ok()) return base::Err(made.kind(), tempPath + ": " + made.error());
    file = *made;
    return base::ok();
  }
  void addChunk(std::uint32_t index, std::span<const std::uint8_t> data) {
    if (closed || !error.empty()) return;
    switch (file_channel::take_chunk(count, index, data.size())) {
      case ChunkCheck::out_of_order:
        error = "Out-of-order upload chunk: expected " + std::to_string(count.next_index) + ", got " +
                std::to_string(index);
        return;
      case ChunkCheck::too_large: error = "Upload exceeded declared file size"; return;
      case ChunkCheck::take: break;
    }
    if (auto st = file_channel::write_all(file->fd, data); !st.ok()) error = st.error();
  }
  // Replaces the target by rename: the old file stays until the new one is complete.
  base::Status finish() {
    if (closed) return base::Err("Upload is already closed");
    if (!error.empty()) return base::Err(error);
    if (!count.complete())
      return base::Err("Incomplete upload: received " + std::to_string(count.received) + " of " +
                       std::to_string(count.declared) + " bytes");
    const bool synced = ::fsync(file->fd) == 0;
    const int e = errno;
    file.reset();
    closed = true;
    if (!synced) return base::Err(errnoString(e));
    file_channel::Placed placed = file_channel::place_file(tempPath, targetPath);
    if (!placed.ok) return base::Err(placed.rename_error.empty() ? placed.copy_error : placed.rename_error);
    return base::ok();
  }
  void abort() {
    if (!closed) {
      file.reset();
      closed = true;
    }
    ::unlink(tempPath.c_str());
  }
};

InAppFileService::InAppFileService(Clock& clock, std::function<SessionDataChannel*()> current,
                                   std::function<base::Result<std::string>()> desktop, std::uint64_t queuedUploadLimit)
    : clock_(clock),
      current_(std::move(current)),
      desktop_(std::move(desktop)),
      thread_(std::make_shared<OrderedWorker>(true)),
      queuedUploadLimit_(queuedUploadLimit) {}

InAppFileService::~InAppFileService() {
  gate_.close();
  for (auto& [id, sink] : activeUploads_) thread_->post([s = sink] { s->abort(); });
}

std::shared_ptr<InAppFileService> makeInAppFileService(Clock& clock, std::function<SessionDataChannel*()> current) {
  return std::make_shared<InAppFileService>(clock, std::move(current), []() -> base::Result<std::string> {
    auto who = platform::identity_for_uid(::getuid());
    if (!who.ok()) return base::Err(who.kind(), who.error());
    // The app runs as its user: that user's home is the session's $HOME.
    if (const char* home = std::getenv("HOME"); home && *home) who->home = home;
    return platform::xdg_desktop_dir(*who).string();
  });
}

Future<void> InAppFileService::flush() {
  auto done = thread_->run<bool>([] { return true; });
  co_await done;
}

void InAppFileService::reply(SessionDataChannel* channel, const messages::Value& message) {
  if (!channel || channel != current_() || !channel->isOpen()) {
    logs::debug(kInAppFileServiceTag, QStringLiteral("Skipping file message for a closed or replaced channel"));
    return;
  }
  if (base::Status sent = channel->sendText(q(messages::to_json(message))); !sent.ok())
    logs::warning(kInAppFileServiceTag, QStringLiteral("Failed to send file control message: ") + q(sent.error()));
}

void InAppFileService::handleText(SessionDataChannel* channel, const messages::Value& m) {
  const file_channel::Request r = file_channel::read_request(m);
  // No direct TCP port and no dedicated file peer on request: the viewer stays on the data channel.
  switch (r.kind) {
    case RequestKind::tcp_transfer_info:
      reply(channel, file_channel::tcp_transfer_refused("Direct TCP file server is unavailable in local host mode"));
      break;
    case RequestKind::file_peer_request: reply(channel, file_channel::file_peer_status("unavailable")); break;
    case RequestKind::list_directory: (void)list(channel, q(r.request_id.value_or("")), r.path.value_or("")); break;
    case RequestKind::upload_start: (void)startUpload(channel, r, false); break;
    case RequestKind::desktop_upload_start: (void)startUpload(channel, r, true); break;
    case RequestKind::upload_complete: (void)endUpload(channel, q(r.transfer_id.value_or("")), false); break;
    case RequestKind::desktop_upload_done: (void)endUpload(channel, q(r.request_id.value_or("")), true); break;
    case RequestKind::download_request:
      (void)download(channel, q(r.transfer_id.value_or("")), r.remote_path.value_or(""));
      break;
    case RequestKind::cancel_transfer: cancel(q(r.transfer_id.value_or(""))); break;
    case RequestKind::create_directory:
    case RequestKind::remove:
    case RequestKind::rename: manage(r); break;
    // The disk window is not enforced here; the rest is not this host's.
    case RequestKind::download_disk_ack:
    case RequestKind::desktop_upload_chunk:
    case RequestKind::unknown: break;
  }
}

Future<void> InAppFileService::list(SessionDataChannel* channel, QString requestId, std::string path) {
  auto self = shared_from_this();
  if (requestsInFlight_ >= kMaxLocalFileRequests) {
    reply(channel, file_channel::request_error(requestId.toStdString(), "Too many file requests in progress"));
    co_return;
  }
  ++requestsInFlight_;
  struct Done {
    int& count;
    LifecycleTicket life;
    ~Done() {
      if (life.current()) --count;
    }
  } done{requestsInFlight_, gate_.ticket()};
  // None: not an existing folder; else the folder read, which may fail (an unreadable folder is
  // not an empty one).
  using Listing = std::optional<base::Result<std::vector<streaming::FileListEntry>>>;
  Future<base::Result<Listing>> listed = thread_->run<Listing>([path]() -> Listing {
    // A relative path would be resolved against the app's own folder.
    std::error_code ec;
    if (!file_paths::is_absolute(path) || !fs::is_directory(path, ec)) return std::nullopt;
    return file_channel::read_directory(path);
  });
  auto guarded = gate_.guard(listed);
  // The file thread finishes what it was given, so a listing is never called off.
  std::optional<base::Result<Listing>> got = co_await guarded;
  if (!got || !got->ok()) co_return;
  Listing& entries = got->value();
  if (!entries)
    reply(channel, file_channel::request_error(requestId.toStdString(), "Directory not found: " + path));
  else if (!entries->ok())
    reply(channel,
          file_channel::request_error(requestId.toStdString(), "Failed to list directory: " + entries->error()));
  else
    reply(channel, file_channel::list_response(requestId.toStdString(), **entries));
}

Future<void> InAppFileService::startUpload(SessionDataChannel* channel, file_channel::Request m, bool desktop) {
  auto self = shared_from_this();
  const QString id = q((desktop ? m.request_id : m.transfer_id).value_or(""));
  const std::string name = m.file_name.value_or("");
  const std::string folder = desktop ? std::string() : m.remote_path.value_or("");
  if (!uploadMayStart(channel, m, desktop, id, folder)) co_return;
  startingUploads_.insert(id);
  auto sink = std::make_shared<LocalHostUploadSink>();
  sink->fileName = q(name);
  sink->desktop = desktop;
  sink->count.declared = *m.file_size;
  auto creating = gate_.guard(createUploadFile(sink, folder, name, desktop, id.toStdString()));
  auto gotCreated = co_await creating;
  if (!gotCreated) co_return;
  const base::Status created = std::move(*gotCreated);
  startingUploads_.erase(id);
  std::string error = created.error();
  if (error.empty() && (channel != current_() || !channel->isOpen()))
    error = "File channel disconnected while starting upload";
  if (!error.empty()) {
    thread_->post([sink] { sink->abort(); });
    failUpload(channel, id, desktop, error);
    co_return;
  }
  activeUploads_[id] = sink;
  logs::info(kInAppFileServiceTag, QStringLiteral("Upload started: ") + peer(sink->fileName) + " (" +
                                       QString::number(*m.file_size) + " bytes) -> " + peer(sink->targetPath));
  reply(channel, desktop ? file_channel::desktop_upload_ready(id.toStdString())
                         : file_channel::transfer_start(id.toStdString(), *m.file_size));
}

void InAppFileService::failUpload(SessionDataChannel* channel, const QString& id, bool desktop,
                                  const std::string& error) {
  reply(channel, desktop ? file_channel::desktop_upload_error(id.toStdString(), error)
                         : file_channel::transfer_error(id.toStdString(), error));
}

// A well-formed start with room for it; otherwise the viewer is told why not.
bool InAppFileService::uploadMayStart(SessionDataChannel* channel, const file_channel::Request& m, bool desktop,
                                      const QString& id, const std::string& folder) {
  const auto checked = file_channel::check_upload_start(
      id.toStdString(), m.file_name.value_or(""), desktop ? std::nullopt : std::optional<std::string_view>(folder),
      m.file_size, file_channel::NameRule::no_separators);
  if (checked.verdict != file_channel::UploadCheck::ok) {
    logs::warning(kInAppFileServiceTag, QStringLiteral("Invalid upload_start message"));
    failUpload(channel, id, desktop,
               desktop ? "Invalid transfer id, file name, or file size"
                       : "Invalid transfer id, file name, path, or file size");
    return false;
  }
  switch (file_channel::room_for(activeUploads_.size() + startingUploads_.size(),
                                 activeUploads_.count(id) || startingUploads_.count(id))) {
    case Room::duplicate: failUpload(channel, id, desktop, "Duplicate upload transfer"); return false;
    case Room::full: failUpload(channel, id, desktop, "Too many active uploads"); return false;
    case Room::free: break;
  }
  return true;
}

// The partial file beside its target, on the file thread.
Future<base::Status> InAppFileService::createUploadFile(std::shared_ptr<LocalHostUploadSink> sink, std::string folder,
                                                        std::string name, bool desktop, std::string idText) {
  auto self = shared_from_this();
  auto desktopDir = desktop_;
  Future<base::Status> made =
      thread_->run<base::Status>([sink, folder, name, desktop, desktopDir, idText]() -> base::Status {
        std::string dir = folder;
        if (desktop) {
          VR_TRY(dir, desktopDir());
          VR_TRY_STATUS(makeDirectories(dir));
        }
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return base::Err("Destination directory does not exist: " + dir);
        sink->targetPath = file_paths::join(dir, name);
        sink->tempPath = file_paths::join(dir, ".velmora_upload_" + idText + ".part");
        return sink->create();
      });
  const base::Status created = co_await made;
  co_return created;
}

void InAppFileService::handleBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) {
  const auto frame = data_channels::read_chunk_frame(bytes);
  if (!frame) {
    if (bytes.size() >= data_channels::kChunkHeaderBytes)
      logs::warning(kInAppFileServiceTag, QStringLiteral("Rejected an upload chunk over the chunk size limit"));
    return;
  }
  const QString id = QString::fromLatin1(frame->transfer_id.data(), static_cast<qsizetype>(frame->transfer_id.size()));
  auto it = activeUploads_.find(id);
  if (it == activeUploads_.end()) {
    // Chunks still in flight after a cancel or failure: one line per transfer, not per chunk.
    if (id != lastUnknownUpload_) {
      lastUnknownUpload_ = id;
      logs::warning(kInAppFileServiceTag, QStringLiteral("Unknown upload transfer ID: ") + peer(id));
    }
    return;
  }
  const std::size_t size = frame->data.size();
  // Chunks can arrive faster than the disk takes them; what waits for the file thread is bounded.
  if (queuedUploadBytes_->load() + size > queuedUploadLimit_) {
    std::shared_ptr<LocalHostUploadSink> sink = it->second;
    activeUploads_.erase(it);
    thread_->post([sink] { sink->abort(); });
    const std::string error = "Upload failed: chunks arrive faster than they can be written";
    logs::warning(kInAppFileServiceTag,
                  QStringLiteral("Upload dropped: ") + peer(sink->fileName) + QStringLiteral(", ") + q(error));
    reply(channel, sink->desktop ? file_channel::desktop_upload_error(id.toStdString(), error)
                                 : file_channel::transfer_error(id.toStdString(), error));
    return;
  }
  const std::uint32_t index = frame->upload_index;
  queuedUploadBytes_->fetch_add(size);
  // The file thread writes the chunks in arrival order; the one copy is the data's hand-over.
  thread_->post([sink = it->second, index, queued = queuedUploadBytes_, size,
                 data = std::vector<std::uint8_t>(frame->data.begin(), frame->data.end())] {
    sink->addChunk(index, data);
    queued->fetch_sub(size);
  });
}

Future<void> InAppFileService::endUpload(SessionDataChannel* channel, QString id, bool desktop) {
  auto self = shared_from_this();
  auto it = activeUploads_.find(id);
  std::shared_ptr<LocalHostUploadSink> sink = it == activeUploads_.end() ? nullptr : it->second;
  if (sink) activeUploads_.erase(it);
  std::string error;
  if (!sink) {
    error = "Unknown upload transfer";
  } else {
    Future<base::Status> done = thread_->run<base::Status>([sink] {
      base::Status finished = sink->finish();
      if (!finished.ok()) sink->abort();
      return finished;
    });
    auto guarded = gate_.guard(done);
    std::optional<base::Status> finished = co_await guarded;
    if (!finished) co_return;
    error = finished->error();
  }
  const QString name = sink ? sink->fileName : QString();
  const QString bytes = sink ? QString::number(sink->count.declared) : QStringLiteral("0");
  if (desktop) {
    if (error.empty()) {
      reply(channel, file_channel::desktop_upload_complete(id.toStdString()));
      logs::info(kInAppFileServiceTag, QStringLiteral("Desktop upload complete: ") + name + " (" + bytes + " bytes)");
    } else {
      reply(channel, file_channel::desktop_upload_error(id.toStdString(), error));
    }
  } else if (error.empty()) {
    logs::info(kInAppFileServiceTag, QStringLiteral("Upload complete: ") + name + " (" + bytes + " bytes)");
    reply(channel, file_channel::transfer_complete(id.toStdString()));
  } else {
    logs::warning(kInAppFileServiceTag, QStringLiteral("Failed to write uploaded file: ") + q(error));
    reply(channel, file_channel::transfer_error(id.toStdString(), "Failed to save file: " + error));
  }
}

Future<base::Status> InAppFileService::drainBelow(SessionDataChannel* channel, const QString& id, std::uint64_t limit) {
  std::uint64_t amount = channel->bufferedAmount();
  std::int64_t noted = clock_.nowMs();
  while (amount > limit) {
    if (cancelledDownloads_.count(id)) co_return base::Err("Transfer cancelled");
    if (!channel->isOpen()) co_return base::Err(kDownloadDisconnected);
    auto pause = gate_.guard(delay(clock_, kDrainStepMs));
    if (!co_await pause) co_return base::ok();
    // The viewer may have left meanwhile, and its channel with it: touch only the current one.
    if (channel != current_()) co_return base::Err(kDownloadDisconnected);
    const std::uint64_t now = channel->bufferedAmount();
    if (now < amount) {
      amount = now;
      noted = clock_.nowMs();
    } else if (clock_.nowMs() - noted > kNoProgressMs) {
      co_return base::Err(base::ErrorKind::timed_out, "File channel stopped making progress");
    }
  }
  co_return base::ok();
}

Future<void> InAppFileService::download(SessionDataChannel* channel, QString id, std::string path) {
  auto self = shared_from_this();
  const std::string idText = id.toStdString();
  if (!file_channel::valid_download(idText, path)) {
    logs::warning(kInAppFileServiceTag, QStringLiteral("Invalid download_request message"));
    reply(channel, file_channel::transfer_error(idText, "Invalid transfer id or path"));
    co_return;
  }
  if (file_channel::room_for(activeDownloads_.size(), activeDownloads_.count(id) != 0) != Room::free) {
    reply(channel, file_channel::transfer_error(idText, "Too many active or duplicate downloads"));
    co_return;
  }
  activeDownloads_.insert(id);
  auto opening = gate_.guard(openDownload(channel, path, idText));
  auto gotFile = co_await opening;
  if (!gotFile) co_return;
  const base::Result<std::shared_ptr<file_channel::OpenFile>> file = std::move(*gotFile);
  base::Status done = file.ok() ? base::ok() : base::Status(file.err());
  if (file.ok() && *file) {
    auto sending = gate_.guard(sendDownload(channel, id, path, *file));
    auto gotDone = co_await sending;
    if (!gotDone) co_return;
    done = std::move(*gotDone);
  }
  if (!done.ok()) {
    logs::warning(kInAppFileServiceTag, QStringLiteral("Download failed: ") + q(done.error()));
    reply(channel, file_channel::transfer_error(idText, "Download failed: " + done.error()));
  }
  activeDownloads_.erase(id);
  cancelledDownloads_.erase(id);
}

// The file open and announced to the viewer; none when it is not there (the viewer is told) or
// the service went meanwhile.
Future<base::Result<std::shared_ptr<file_channel::OpenFile>>> InAppFileService::openDownload(
    SessionDataChannel* channel, std::string path, std::string idText) {
  LifecycleTicket life = gate_.ticket();
  auto self = shared_from_this();
  using Opened = base::Result<file_channel::OpenedForRead>;
  // Only regular files are served: a FIFO or device would block the file thread.
  Future<Opened> opened = thread_->run<Opened>([path] { return file_channel::open_regular_file(path); });
  const Opened found = co_await opened;
  if (!found.ok()) co_return found.err();
  if (!life.current()) co_return nullptr;
  if (channel != current_()) co_return base::Err(kDownloadDisconnected);
  if (!found->file) {
    reply(channel, file_channel::transfer_error(idText, "File not found: " + path));
    co_return nullptr;
  }
  if (found->size > file_channel::kMaxTransferBytes) co_return base::Err("File exceeds the transfer size limit");
  if (channel != current_() || !channel->isOpen()) co_return base::Err("File channel is not open");
  base::Status started = channel->sendText(q(messages::to_json(file_channel::transfer_start(idText, found->size))));
  if (!started.ok()) co_return started.err();
  co_return found->file;
}

// The file's chunks, paced by what the channel still buffers, then its end.
Future<base::Status> InAppFileService::sendDownload(SessionDataChannel* channel, QString id, std::string path,
                                                    std::shared_ptr<file_channel::OpenFile> file) {
  LifecycleTicket life = gate_.ticket();
  auto self = shared_from_this();
  const std::string idText = id.toStdString();
  std::uint32_t index = 0;
  std::uint64_t sinceCheck = 0;
  using Block = base::Result<std::vector<std::uint8_t>>;
  auto readBlock = [this, file] {
    return thread_->run<Block>([file]() -> Block {
      std::vector<std::uint8_t> block(kReadBlockBytes);
      auto got = file_channel::read_full(file->fd, block);
      if (!got.ok()) return got.err();
      block.resize(*got);
      return block;
    });
  };
  // The next block is read while this one is sent.
  Future<Block> next = readBlock();
  for (;;) {
    Future<Block> read = next;
    VR_CO_TRY(std::vector<std::uint8_t> block, read);
    if (!life.current()) co_return base::ok();
    if (channel != current_()) co_return base::Err(kDownloadDisconnected);
    if (block.empty()) break;
    next = readBlock();
    for (std::size_t at = 0; at < block.size(); at += kDownloadChunkBytes) {
      if (cancelledDownloads_.count(id)) co_return base::Err("Transfer cancelled");
      const std::size_t n = std::min(kDownloadChunkBytes, block.size() - at);
      std::vector<std::uint8_t> frame =
          data_channels::chunk_frame(idText, index++, std::span<const std::uint8_t>(block.data() + at, n));
      if (base::Status sent = channel->sendBinary(frame); !sent.ok()) co_return sent;
      sinceCheck += frame.size();
      if (sinceCheck < kPaceEveryBytes) continue;
      if (channel->bufferedAmount() >= kSendPauseAboveBytes) {
        auto draining = drainOnCurrent(channel, id, kSendResumeAtBytes);
        VR_CO_TRY_STATUS(draining);
        if (!life.current()) co_return base::ok();
      }
      sinceCheck = 0;
    }
  }
  auto draining = drainOnCurrent(channel, id, 0);
  VR_CO_TRY_STATUS(draining);
  if (!life.current()) co_return base::ok();
  base::Status ended = channel->sendText(q(messages::to_json(file_channel::transfer_complete(idText))));
  if (!ended.ok()) co_return ended;
  logs::info(kInAppFileServiceTag, QStringLiteral("Download complete: ") + peer(path));
  co_return base::ok();
}

// drainBelow, then the channel still the current one.
Future<base::Status> InAppFileService::drainOnCurrent(SessionDataChannel* channel, QString id, std::uint64_t limit) {
  LifecycleTicket life = gate_.ticket();
  auto self = shared_from_this();
  Future<base::Status> drained = drainBelow(channel, id, limit);
  VR_CO_TRY_STATUS(drained);
  if (!life.current()) co_return base::ok();
  if (channel != current_()) co_return base::Err(kDownloadDisconnected);
  co_return base::ok();
}

void InAppFileService::cancel(const QString& id) {
  if (auto it = activeUploads_.find(id); it != activeUploads_.end()) {
    thread_->post([sink = it->second] { sink->abort(); });
    activeUploads_.erase(it);
  }
  if (activeDownloads_.count(id)) cancelledDownloads_.insert(id);
  logs::info(kInAppFileServiceTag, QStringLiteral("Transfer cancelled: ") + peer(id));
}

void InAppFileService::manage(const file_channel::Request& r) {
  const QString type = q(r.type);
  const bool renaming = r.kind == RequestKind::rename;
  const std::string path = (renaming ? r.old_path : r.path).value_or("");
  const std::string target = r.new_path.value_or("");
  const bool recursive = r.recursive;
  if (!file_paths::is_absolute(path) || (renaming && !file_paths::is_absolute(target))) {
    logs::warning(kInAppFileServiceTag, QStringLiteral("Refused ") + type + " of a path that is not absolute");
    return;
  }
  if (requestsInFlight_ >= kMaxLocalFileRequests) {
    logs::warning(kInAppFileServiceTag, QStringLiteral("Refused ") + type + ": too many file requests in progress");
    return;
  }
  ++requestsInFlight_;
  // The log line is written on the Qt loop: (warning, text).
  auto done = thread_->run<std::pair<bool, QString>>([type, path, target, recursive] {
    std::error_code ec;
    if (type == "create_directory") {
      fs::create_directories(path, ec);
      if (ec) return std::make_pair(true, QStringLiteral("Failed to create directory: ") + q(ec.message()));
      return std::make_pair(false, QStringLiteral("Directory created: ") + peer(path));
    }
    if (type == "delete") {
      // The link itself goes, never what it points at.
      const fs::file_status st = fs::symlink_status(path, ec);
      if (!ec && fs::is_directory(st) && recursive)
        fs::remove_all(path, ec);
      else if (!ec && fs::exists(st))
        fs::remove(path, ec);
      else if (!ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      if (ec) return std::make_pair(true, QStringLiteral("Failed to delete: ") + q(ec.message()));
      return std::make_pair(false, QStringLiteral("Deleted: ") + peer(path));
    }
    fs::rename(path, target, ec);
    if (ec) return std::make_pair(true, QStringLiteral("Failed to rename: ") + q(ec.message()));
    return std::make_pair(false, QStringLiteral("Renamed: ") + peer(path) + " -> " + peer(target));
  });
  done.then([life = gate_.ticket(), this](const base::Result<std::pair<bool, QString>>& said) {
    if (life.current()) --requestsInFlight_;
    if (!said.ok()) return;  // never: the file thread finishes what it was given
    const auto& [warn, line] = *said;
    if (warn)
      logs::warning(kInAppFileServiceTag, line);
    else
      logs::info(kInAppFileServiceTag, line);
  });
}

void InAppFileService::endSession() {
  for (auto& [id, sink] : activeUploads_) thread_->post([s = sink] { s->abort(); });
  activeUploads_.clear();
  for (const QString& id : activeDownloads_) cancelledDownloads_.insert(id);
}

}  // namespace app
