// The host's file helpers come before Qt's headers, whose "slots" macro they would not survive.
#include "file_transfer/file_transfer.h"
#include "file_transfer/path_rules.h"
#include "messages/streaming.h"
#include "platform/user_files.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "in_app_file_service.h"
#include "clock.h"
#include "log_service.h"
#include "ordered_worker.h"
#include "viewer_log.h"

namespace app {

namespace fs = std::filesystem;

namespace {

const QString kInAppFileServiceTag = QStringLiteral("HostService");
QString q(const std::string& s) { return QString::fromStdString(s); }
// Paths, names and ids come from the viewer: escaped and cut in the log.
QString peer(const std::string& s) { return q(vlog::peerText(q(s))); }
QString peer(const QString& s) { return q(vlog::peerText(s)); }
constexpr std::uint64_t kPaceEveryBytes = 262'144;
constexpr std::uint64_t kSendPauseAboveBytes = 4'194'304;
constexpr std::uint64_t kSendResumeAtBytes = 1'048'576;
constexpr std::int64_t kDrainStepMs = 5;
constexpr std::int64_t kNoProgressMs = 120'000;
constexpr std::size_t kReadBlockBytes = kDownloadChunkBytes * 16;

std::optional<std::string> text(const messages::Value& m, const char* key) {
  const messages::Value* v = m.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::int64_t> number(const messages::Value& m, const char* key) {
  const messages::Value* v = m.find(key);
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  if (v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_u64());
  return std::nullopt;
}

messages::Value object(std::initializer_list<std::pair<const char*, messages::Value>> fields) {
  messages::Value v = messages::Value::object();
  for (const auto& [k, value] : fields) v.set(k, value);
  return v;
}

bool isSafeFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string errnoString(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// One upload's file; its fields past `targetPath` belong to the file thread.
struct LocalHostUploadSink {
  QString fileName;
  bool desktop = false;
  std::string targetPath, tempPath;
  std::uint64_t fileSize = 0;
  int fd = -1;
  std::uint32_t nextIndex = 0;
  std::uint64_t receivedBytes = 0;
  bool closed = false;
  std::string error;

  // On the file thread. The temporary file is made anew, never through a link.
  void create() {
    ::unlink(tempPath.c_str());
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(tempPath + ": " + errnoString(errno));
  }
  void addChunk(std::uint32_t index, std::span<const std::uint8_t> data) {
    if (closed || !error.empty()) return;
    if (index != nextIndex) {
      error = "Out-of-order upload chunk: expected " + std::to_string(nextIndex) + ", got " + std::to_string(index);
      return;
    }
    if (receivedBytes + data.size() > fileSize) {
      error = "Upload exceeded declared file size";
      return;
    }
    ++nextIndex;
    if (auto st = file_transfer::write_all(fd, data); !st.ok()) {
      error = st.error();
      return;
    }
    receivedBytes += data.size();
  }
  // Replaces the target by rename: the old file stays until the new one is complete.
  void finish() {
    if (closed) throw std::runtime_error("Upload is already closed");
    if (!error.empty()) throw std::runtime_error(error);
    if (receivedBytes != fileSize)
      throw std::runtime_error("Incomplete upload: received " + std::to_string(receivedBytes) + " of " +
                               std::to_string(fileSize) + " bytes");
    const bool synced = ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    fd = -1;
    closed = true;
    if (!synced) throw std::runtime_error(errnoString(e));
    file_transfer::Placed placed = file_transfer::place_file(tempPath, targetPath);
    if (!placed.ok) throw std::runtime_error(placed.rename_error.empty() ? placed.copy_error : placed.rename_error);
  }
  void abort() {
    if (!closed) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      closed = true;
    }
    ::unlink(tempPath.c_str());
  }
};

InAppFileService::InAppFileService(std::function<SessionDataChannel*()> current, std::function<std::string()> desktop,
                                   std::uint64_t queuedUploadLimit)
    : current_(std::move(current)),
      desktop_(std::move(desktop)),
      thread_(std::make_shared<OrderedWorker>(true)),
      queuedUploadLimit_(queuedUploadLimit) {}

InAppFileService::~InAppFileService() {
  *alive_ = false;
  for (auto& [id, sink] : activeUploads_) thread_->post([s = sink] { s->abort(); });
}

std::shared_ptr<InAppFileService> makeInAppFileService(std::function<SessionDataChannel*()> current) {
  return std::make_shared<InAppFileService>(std::move(current), [] {
    auto who = platform::identity_for_uid(::getuid());
    if (!who.ok()) throw std::runtime_error(who.error());
    // The app runs as its user: that user's home is the session's $HOME.
    if (const char* home = std::getenv("HOME"); home && *home) who->home = home;
    return platform::xdg_desktop_dir(*who).string();
  });
}

Future<void> InAppFileService::flush() {
  Future<bool> done = thread_->run<bool>([] { return true; });
  co_await done;
}

void InAppFileService::reply(SessionDataChannel* channel, const messages::Value& message) {
  if (!channel || channel != current_() || !channel->isOpen()) {
    logs().debug(kInAppFileServiceTag, QStringLiteral("Skipping file message for a closed or replaced channel"));
    return;
  }
  try {
    channel->sendText(q(messages::to_json(message)));
  } catch (...) {
    logs().warning(kInAppFileServiceTag,
                   QStringLiteral("Failed to send file control message: ") + q(errorText(std::current_exception())));
  }
}

void InAppFileService::handleText(SessionDataChannel* channel, const messages::Value& m) {
  const std::string type = text(m, "type").value_or("");
  // No direct TCP port and no dedicated file peer on request: the viewer stays on the data channel.
  if (type == "tcp_transfer_info") {
    reply(channel, object({{"type", "tcp_transfer_info"},
                           {"error", "Direct TCP file server is unavailable in local host mode"}}));
  } else if (type == "file_peer_request") {
    reply(channel, object({{"type", "file_peer_status"}, {"connection_id", "file"}, {"state", "unavailable"}}));
  } else if (type == "list_directory") {
    (void)list(channel, q(text(m, "request_id").value_or("")), text(m, "path").value_or(""));
  } else if (type == "upload_start") {
    (void)startUpload(channel, m, false);
  } else if (type == "desktop_upload_start") {
    (void)startUpload(channel, m, true);
  } else if (type == "upload_complete") {
    (void)endUpload(channel, q(text(m, "transfer_id").value_or("")), false);
  } else if (type == "desktop_upload_done") {
    (void)endUpload(channel, q(text(m, "request_id").value_or("")), true);
  } else if (type == "download_request") {
    (void)download(channel, q(text(m, "transfer_id").value_or("")), text(m, "remote_path").value_or(""));
  } else if (type == "cancel_transfer") {
    cancel(q(text(m, "transfer_id").value_or("")));
  } else if (type == "create_directory" || type == "delete" || type == "rename") {
    manage(q(type), m);
  }
}

Future<void> InAppFileService::list(SessionDataChannel* channel, QString requestId, std::string path) {
  auto alive = alive_;
  auto self = shared_from_this();
  if (requestsInFlight_ >= kMaxLocalFileRequests) {
    reply(channel, object({{"type", "error"}, {"request_id", requestId.toStdString()},
                           {"error", "Too many file requests in progress"}}));
    co_return;
  }
  ++requestsInFlight_;
  struct Done {
    int& count;
    std::shared_ptr<bool> alive;
    ~Done() {
      if (*alive) --count;
    }
  } done{requestsInFlight_, alive};
  try {
    Future<messages::Value> listed = thread_->run<messages::Value>([path] {
      // A relative path would be resolved against the app's own folder.
      std::error_code ec;
      if (!file_paths::is_absolute(path) || !fs::is_directory(path, ec)) return messages::Value();
      std::vector<streaming::FileListEntry> entries = file_transfer::list_directory(path);
      file_transfer::sort_listing(entries);
      return streaming::FileListEntry::to_json_list(entries);
    });
    messages::Value entries = co_await listed;
    if (!*alive) co_return;
    if (entries.is_null()) {
      reply(channel, object({{"type", "error"}, {"request_id", requestId.toStdString()},
                             {"error", "Directory not found: " + path}}));
    } else {
      reply(channel, object({{"type", "list_response"}, {"request_id", requestId.toStdString()}, {"entries", entries}}));
    }
  } catch (...) {
    if (!*alive) co_return;
    reply(channel, object({{"type", "error"}, {"request_id", requestId.toStdString()},
                           {"error", "Failed to list directory: " + errorText(std::current_exception())}}));
  }
}

Future<void> InAppFileService::startUpload(SessionDataChannel* channel, messages::Value m, bool desktop) {
  auto alive = alive_;
  auto self = shared_from_this();
  const QString id = q(text(m, desktop ? "request_id" : "transfer_id").value_or(""));
  const std::string name = text(m, "file_name").value_or("");
  const std::int64_t size = number(m, "file_size").value_or(-1);
  const std::string folder = desktop ? std::string() : text(m, "remote_path").value_or("");
  auto fail = [&](const std::string& error) {
    if (desktop)
      reply(channel, object({{"type", "desktop_upload_error"}, {"request_id", id.toStdString()}, {"error", error}}));
    else
      reply(channel, object({{"type", "transfer_error"}, {"transfer_id", id.toStdString()}, {"error", error}}));
  };
  const bool valid = file_paths::is_transfer_id(id.toStdString()) && isSafeFileName(name) && size >= 0 &&
                     static_cast<std::uint64_t>(size) <= kMaxLocalFileBytes &&
                     (desktop || file_paths::is_absolute(folder));
  if (!valid) {
    logs().warning(kInAppFileServiceTag, QStringLiteral("Invalid upload_start message"));
    fail(desktop ? "Invalid transfer id, file name, or file size" : "Invalid transfer id, file name, path, or file size");
    co_return;
  }
  if (activeUploads_.count(id) || startingUploads_.count(id)) {
    fail("Duplicate upload transfer");
    co_return;
  }
  if (static_cast<int>(activeUploads_.size() + startingUploads_.size()) >= kMaxLocalUploads) {
    fail("Too many active uploads");
    co_return;
  }
  startingUploads_.insert(id);
  auto sink = std::make_shared<LocalHostUploadSink>();
  sink->fileName = q(name);
  sink->desktop = desktop;
  sink->fileSize = static_cast<std::uint64_t>(size);
  std::string error;
  try {
    auto desktopDir = desktop_;
    Future<bool> made = thread_->run<bool>([sink, folder, name, desktop, desktopDir, idText = id.toStdString()] {
      std::string dir = folder;
      if (desktop) {
        dir = desktopDir();
        fs::create_directories(dir);
      }
      std::error_code ec;
      if (!fs::is_directory(dir, ec))
        throw std::runtime_error("Destination directory does not exist: " + dir);
      sink->targetPath = file_paths::join(dir, name);
      sink->tempPath = file_paths::join(dir, ".velmora_upload_" + idText + ".part");
      sink->create();
      return true;
    });
    co_await made;
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (!*alive) co_return;
  startingUploads_.erase(id);
  if (error.empty() && (channel != current_() || !channel->isOpen())) error = "File channel disconnected while starting upload";
  if (!error.empty()) {
    thread_->post([sink] { sink->abort(); });
    fail(error);
    co_return;
  }
  activeUploads_[id] = sink;
  logs().info(kInAppFileServiceTag, QStringLiteral("Upload started: ") + peer(sink->fileName) + " (" +
                                        QString::number(size) + " bytes) -> " + peer(sink->targetPath));
  if (desktop) reply(channel, object({{"type", "desktop_upload_ready"}, {"request_id", id.toStdString()}}));
  else
    reply(channel, object({{"type", "transfer_start"}, {"transfer_id", id.toStdString()}, {"total_size", size}}));
}

void InAppFileService::handleBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 40) return;
  const QString id = QString::fromLatin1(reinterpret_cast<const char*>(bytes.data()), 36);
  auto it = activeUploads_.find(id);
  if (it == activeUploads_.end()) {
    // Chunks still in flight after a cancel or failure: one line per transfer, not per chunk.
    if (id != lastUnknownUpload_) {
      lastUnknownUpload_ = id;
      logs().warning(kInAppFileServiceTag, QStringLiteral("Unknown upload transfer ID: ") + peer(id));
    }
    return;
  }
  const std::size_t size = bytes.size() - 40;
  // Chunks can arrive faster than the disk takes them; what waits for the file thread is bounded.
  if (queuedUploadBytes_->load() + size > queuedUploadLimit_) {
    std::shared_ptr<LocalHostUploadSink> sink = it->second;
    activeUploads_.erase(it);
    thread_->post([sink] { sink->abort(); });
    const std::string error = "Upload failed: chunks arrive faster than they can be written";
    logs().warning(kInAppFileServiceTag,
                   QStringLiteral("Upload dropped: ") + peer(sink->fileName) + QStringLiteral(", ") + q(error));
    if (sink->desktop)
      reply(channel, object({{"type", "desktop_upload_error"}, {"request_id", id.toStdString()}, {"error", error}}));
    else
      reply(channel, object({{"type", "transfer_error"}, {"transfer_id", id.toStdString()}, {"error", error}}));
    return;
  }
  const std::uint32_t index = (static_cast<std::uint32_t>(bytes[36]) | static_cast<std::uint32_t>(bytes[37]) << 8 |
                               static_cast<std::uint32_t>(bytes[38]) << 16 | static_cast<std::uint32_t>(bytes[39]) << 24) &
                              0x7fffffffu;
  queuedUploadBytes_->fetch_add(size);
  // The file thread writes the chunks in arrival order; the one copy is the data's hand-over.
  thread_->post([sink = it->second, index, queued = queuedUploadBytes_, size,
                 data = std::vector<std::uint8_t>(bytes.begin() + 40, bytes.end())] {
    sink->addChunk(index, data);
    queued->fetch_sub(size);
  });
}

Future<void> InAppFileService::endUpload(SessionDataChannel* channel, QString id, bool desktop) {
  auto alive = alive_;
  auto self = shared_from_this();
  auto it = activeUploads_.find(id);
  std::shared_ptr<LocalHostUploadSink> sink = it == activeUploads_.end() ? nullptr : it->second;
  if (sink) activeUploads_.erase(it);
  std::string error;
  if (!sink) {
    error = "Unknown upload transfer";
  } else {
    try {
      Future<bool> done = thread_->run<bool>([sink] {
        try {
          sink->finish();
        } catch (...) {
          sink->abort();
          throw;
        }
        return true;
      });
      co_await done;
    } catch (...) {
      error = errorText(std::current_exception());
    }
    if (!*alive) co_return;
  }
  const QString name = sink ? sink->fileName : QString();
  const QString bytes = sink ? QString::number(sink->fileSize) : QStringLiteral("0");
  if (desktop) {
    if (error.empty()) {
      reply(channel, object({{"type", "desktop_upload_complete"}, {"request_id", id.toStdString()}}));
      logs().info(kInAppFileServiceTag, QStringLiteral("Desktop upload complete: ") + name + " (" + bytes + " bytes)");
    } else {
      reply(channel, object({{"type", "desktop_upload_error"}, {"request_id", id.toStdString()}, {"error", error}}));
    }
  } else if (error.empty()) {
    logs().info(kInAppFileServiceTag, QStringLiteral("Upload complete: ") + name + " (" + bytes + " bytes)");
    reply(channel, object({{"type", "transfer_complete"}, {"transfer_id", id.toStdString()}}));
  } else {
    logs().warning(kInAppFileServiceTag, QStringLiteral("Failed to write uploaded file: ") + q(error));
    reply(channel, object({{"type", "transfer_error"}, {"transfer_id", id.toStdString()},
                           {"error", "Failed to save file: " + error}}));
  }
}

Future<void> InAppFileService::drainBelow(SessionDataChannel* channel, const QString& id, std::uint64_t limit) {
  auto alive = alive_;
  std::uint64_t amount = channel->bufferedAmount();
  std::int64_t noted = Clock::instance().nowMs();
  while (amount > limit) {
    if (cancelledDownloads_.count(id)) throw std::runtime_error("Transfer cancelled");
    if (!channel->isOpen()) throw std::runtime_error("File channel disconnected during download");
    Future<void> pause = delay(kDrainStepMs);
    co_await pause;
    if (!*alive) co_return;
    // The viewer may have left meanwhile, and its channel with it: touch only the current one.
    if (channel != current_()) throw std::runtime_error("File channel disconnected during download");
    const std::uint64_t now = channel->bufferedAmount();
    if (now < amount) {
      amount = now;
      noted = Clock::instance().nowMs();
    } else if (Clock::instance().nowMs() - noted > kNoProgressMs) {
      throw TimeoutError("File channel stopped making progress");
    }
  }
}

Future<void> InAppFileService::download(SessionDataChannel* channel, QString id, std::string path) {
  auto alive = alive_;
  auto self = shared_from_this();
  const std::string idText = id.toStdString();
  if (!file_paths::is_transfer_id(idText) || !file_paths::is_absolute(path)) {
    logs().warning(kInAppFileServiceTag, QStringLiteral("Invalid download_request message"));
    reply(channel, object({{"type", "transfer_error"}, {"transfer_id", idText}, {"error", "Invalid transfer id or path"}}));
    co_return;
  }
  if (static_cast<int>(activeDownloads_.size()) >= kMaxLocalDownloads || activeDownloads_.count(id)) {
    reply(channel, object({{"type", "transfer_error"}, {"transfer_id", idText},
                           {"error", "Too many active or duplicate downloads"}}));
    co_return;
  }
  activeDownloads_.insert(id);
  // Only regular files are served: a FIFO or device would block the file thread.
  std::shared_ptr<file_transfer::PartialFile> file;
  try {
    Future<file_transfer::OpenedForRead> opened = thread_->run<file_transfer::OpenedForRead>([path] {
      auto r = file_transfer::open_regular_file(path);
      if (!r.ok()) throw std::runtime_error(r.error());
      return *r;
    });
    file_transfer::OpenedForRead found = co_await opened;
    if (!*alive) co_return;
    if (channel != current_()) throw std::runtime_error("File channel disconnected during download");
    if (!found.file) {
      reply(channel, object({{"type", "transfer_error"}, {"transfer_id", idText}, {"error", "File not found: " + path}}));
      activeDownloads_.erase(id);
      cancelledDownloads_.erase(id);
      co_return;
    }
    file = found.file;
    if (found.size > kMaxLocalFileBytes) throw std::runtime_error("File exceeds the transfer size limit");
    if (channel != current_() || !channel->isOpen()) throw std::runtime_error("File channel is not open");
    channel->sendText(q(messages::to_json(
        object({{"type", "transfer_start"}, {"transfer_id", idText}, {"total_size", found.size}}))));
    std::uint32_t index = 0;
    std::uint64_t sinceCheck = 0;
    auto readBlock = [this, file] {
      return thread_->run<std::vector<std::uint8_t>>([file] {
        std::vector<std::uint8_t> block(kReadBlockBytes);
        std::size_t got = 0;
        while (got < block.size()) {
          ssize_t n = ::read(file->fd, block.data() + got, block.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) throw std::runtime_error(errnoString(errno));
          if (n == 0) break;
          got += static_cast<std::size_t>(n);
        }
        block.resize(got);
        return block;
      });
    };
    // The next block is read while this one is sent.
    Future<std::vector<std::uint8_t>> next = readBlock();
    for (;;) {
      Future<std::vector<std::uint8_t>> read = next;
      std::vector<std::uint8_t> block = co_await read;
      if (!*alive) co_return;
      if (channel != current_()) throw std::runtime_error("File channel disconnected during download");
      if (block.empty()) break;
      next = readBlock();
      for (std::size_t at = 0; at < block.size(); at += kDownloadChunkBytes) {
        if (cancelledDownloads_.count(id)) throw std::runtime_error("Transfer cancelled");
        const std::size_t n = std::min(kDownloadChunkBytes, block.size() - at);
        std::vector<std::uint8_t> frame =
            file_transfer::download_frame(idText, index++, std::span<const std::uint8_t>(block.data() + at, n));
        channel->sendBinary(frame);
        sinceCheck += frame.size();
        if (sinceCheck >= kPaceEveryBytes) {
          if (channel->bufferedAmount() >= kSendPauseAboveBytes) {
            Future<void> drained = drainBelow(channel, id, kSendResumeAtBytes);
            co_await drained;
            if (!*alive) co_return;
            if (channel != current_()) throw std::runtime_error("File channel disconnected during download");
          }
          sinceCheck = 0;
        }
      }
    }
    Future<void> drained = drainBelow(channel, id, 0);
    co_await drained;
    if (!*alive) co_return;
    if (channel != current_()) throw std::runtime_error("File channel disconnected during download");
    channel->sendText(q(messages::to_json(object({{"type", "transfer_complete"}, {"transfer_id", idText}}))));
    logs().info(kInAppFileServiceTag, QStringLiteral("Download complete: ") + peer(path));
  } catch (...) {
    if (!*alive) co_return;
    const std::string error = errorText(std::current_exception());
    logs().warning(kInAppFileServiceTag, QStringLiteral("Download failed: ") + q(error));
    reply(channel, object({{"type", "transfer_error"}, {"transfer_id", idText}, {"error", "Download failed: " + error}}));
  }
  activeDownloads_.erase(id);
  cancelledDownloads_.erase(id);
}

void InAppFileService::cancel(const QString& id) {
  if (auto it = activeUploads_.find(id); it != activeUploads_.end()) {
    thread_->post([sink = it->second] { sink->abort(); });
    activeUploads_.erase(it);
  }
  if (activeDownloads_.count(id)) cancelledDownloads_.insert(id);
  logs().info(kInAppFileServiceTag, QStringLiteral("Transfer cancelled: ") + peer(id));
}

void InAppFileService::manage(const QString& type, const messages::Value& m) {
  const std::string path = text(m, type == "rename" ? "old_path" : "path").value_or("");
  const std::string target = text(m, "new_path").value_or("");
  const messages::Value* rec = m.find("recursive");
  const bool recursive = rec && rec->is_bool() && rec->as_bool();
  if (!file_paths::is_absolute(path) || (type == "rename" && !file_paths::is_absolute(target))) {
    logs().warning(kInAppFileServiceTag, QStringLiteral("Refused ") + type + " of a path that is not absolute");
    return;
  }
  if (requestsInFlight_ >= kMaxLocalFileRequests) {
    logs().warning(kInAppFileServiceTag, QStringLiteral("Refused ") + type + ": too many file requests in progress");
    return;
  }
  ++requestsInFlight_;
  // The log line is written on the Qt loop: (warning, text).
  Future<std::pair<bool, QString>> done = thread_->run<std::pair<bool, QString>>([type, path, target, recursive] {
    std::error_code ec;
    if (type == "create_directory") {
      fs::create_directories(path, ec);
      if (ec) return std::make_pair(true, QStringLiteral("Failed to create directory: ") + q(ec.message()));
      return std::make_pair(false, QStringLiteral("Directory created: ") + peer(path));
    }
    if (type == "delete") {
      // The link itself goes, never what it points at.
      const fs::file_status st = fs::symlink_status(path, ec);
      if (!ec && fs::is_directory(st) && recursive) fs::remove_all(path, ec);
      else if (!ec && fs::exists(st)) fs::remove(path, ec);
      else if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      if (ec) return std::make_pair(true, QStringLiteral("Failed to delete: ") + q(ec.message()));
      return std::make_pair(false, QStringLiteral("Deleted: ") + peer(path));
    }
    fs::rename(path, target, ec);
    if (ec) return std::make_pair(true, QStringLiteral("Failed to rename: ") + q(ec.message()));
    return std::make_pair(false, QStringLiteral("Renamed: ") + peer(path) + " -> " + peer(target));
  });
  done.then([done, alive = alive_, this] {
    if (*alive) --requestsInFlight_;
    if (done.failed()) return;
    auto [warn, line] = done.get();
    if (warn)
      logs().warning(kInAppFileServiceTag, line);
    else
      logs().info(kInAppFileServiceTag, line);
  });
}

void InAppFileService::endSession() {
  for (auto& [id, sink] : activeUploads_) thread_->post([s = sink] { s->abort(); });
  activeUploads_.clear();
  for (const QString& id : activeDownloads_) cancelledDownloads_.insert(id);
}

}  // namespace app
