#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "file_transfer/file_transfer.h"
#include "file_channel/path_rules.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "transfer_internal.h"

namespace file_transfer {

std::filesystem::path upload_temp_dir() { return platform::temp_dir(); }

namespace detail {

runtime::Task<base::Status> remove_as_user(SharedConsoleFiles files, std::string path) {
  auto job = files->run([path](const platform::UserIdentity&) -> base::Status {
    if (::unlink(path.c_str()) == 0) return base::ok();
    const int code = errno;
    base::Err e(base::os_error_kind(code), os_text(code));
    e.os_code = code;
    return e;
  });
  auto r = co_await std::move(job);
  co_return r;
}

}  // namespace detail

runtime::Task<void> discard_staged_file(SharedConsoleFiles files, std::string path) {
  auto rm = detail::remove_as_user(std::move(files), path);
  auto st = co_await std::move(rm);
  if (!st.ok() && st.kind() != base::ErrorKind::not_found)
    VLOG_WARN(kLogTarget, "Failed to remove partial upload {}: {}", path, st.error());
}

namespace {

using detail::os_text;
using detail::reply;

constexpr std::string_view kTooMany = "too many active or duplicate uploads";

void transfer_error(FileChannel& ch, const std::string& id, const std::string& error) {
  reply(ch, file_channel::transfer_error(id, error));
}
void desktop_error(FileChannel& ch, const std::string& id, const std::string& error) {
  reply(ch, file_channel::desktop_upload_error(id, error));
}

bool admits(const std::map<std::string, UploadRecord>& m, const std::string& id) {
  return file_channel::room_for(m.size(), m.contains(id)) == file_channel::Room::free;
}

runtime::Task<bool> has_room(UploadRegistry uploads, std::string id) {
  auto g = co_await uploads->lock();
  co_return admits(*g, id);
}

runtime::Task<std::optional<UploadRecord>> take_out(UploadRegistry uploads, std::string id, std::string viewer) {
  auto g = co_await uploads->lock();
  auto it = g->find(id);
  if (it == g->end() || it->second.viewer_id != viewer) co_return std::nullopt;
  std::optional<UploadRecord> out(std::move(it->second));
  g->erase(it);
  co_return out;
}

runtime::Task<base::Status> sync_file(std::shared_ptr<PartialFile> file) {
  auto job = runtime::spawn_blocking([file = std::move(file)]() mutable -> base::Status {
    if (!file || ::fsync(file->fd) != 0) return base::Err(os_text(file ? errno : EBADF));
    file.reset();
    return base::ok();
  });
  auto st = co_await std::move(job);
  co_return st;
}

// Creates the partial file as the console user and registers the upload, re-testing the
// registry under its lock (the lock is not held while the file is made).
runtime::Task<base::Status> admit(FileTransferContext& ctx, const std::string& id, UploadRecord record) {
  const std::string temp = record.partial_path.string();
  // Create-new, never through a link; the kernel checks the folder as the console user.
  auto job =
      ctx.files->run([temp](const platform::UserIdentity&) { return file_channel::create_new_file(temp, 0644); });
  auto file = co_await std::move(job);
  if (!file.ok()) co_return file.err();
  record.file = *file;
  bool inserted = false;
  {
    auto g = co_await ctx.uploads->lock();
    if (admits(*g, id)) {
      g->emplace(id, std::move(record));
      inserted = true;
    }
  }
  if (!inserted) {
    file->reset();
    auto rm = discard_staged_file(ctx.files, temp);
    co_await std::move(rm);
    co_return base::Err(base::ErrorKind::limit_reached, kTooMany);
  }
  co_return base::ok();
}

}  // namespace

runtime::Task<FinishedUpload> finish_staged_upload(SharedConsoleFiles files, std::shared_ptr<PartialFile> file,
                                                   std::string staged, bool complete, UploadTarget target) {
  FinishedUpload out;
  auto sync = sync_file(std::move(file));  // the last reference: closed when the flush is done
  auto synced = co_await std::move(sync);
  if (!synced.ok()) {
    out.step = FinishedUpload::Step::sync_failed;
    out.error = synced.error();
  } else if (!complete) {
    out.step = FinishedUpload::Step::incomplete;
  } else {
    using Move = std::pair<Placed, std::string>;
    auto job =
        files->run([staged, target = std::move(target)](const platform::UserIdentity& who) -> base::Result<Move> {
          std::string to = target(who);
          Placed p = place_file(staged, to);
          return Move{std::move(p), std::move(to)};
        });
    auto moved = co_await std::move(job);
    if (moved.ok()) {
      out.placed = std::move(moved->first);
      out.target = std::move(moved->second);
    } else {
      out.error = moved.error();
    }
    if (!out.placed.cleanup_error.empty())
      VLOG_WARN(kLogTarget, "Failed to remove partial upload {}", out.placed.cleanup_error);
    if (out.placed.ok) co_return out;
    out.step = FinishedUpload::Step::place_failed;
  }
  auto rm = discard_staged_file(std::move(files), std::move(staged));
  co_await std::move(rm);
  co_return out;
}

namespace detail {

runtime::Task<void> start_path_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, std::string id,
                                      std::string file_name, std::string remote_path, std::uint64_t file_size) {
  const auto checked =
      file_channel::check_upload_start(id, file_name, remote_path, file_size, file_channel::NameRule::bare);
  if (checked.verdict == file_channel::UploadCheck::bad_name) {
    transfer_error(*ch, id, "invalid file name");
    co_return;
  }
  if (checked.verdict != file_channel::UploadCheck::ok) {
    transfer_error(*ch, id, "invalid transfer id, path, or file size");
    co_return;
  }
  const std::string* name = &checked.name;
  auto room = has_room(ctx.uploads, id);
  if (!co_await std::move(room)) {
    transfer_error(*ch, id, std::string(kTooMany));
    co_return;
  }
  UploadRecord r;
  r.viewer_id = ctx.viewer_id;
  r.channel_tag = ctx.channel_tag;
  r.partial_path = file_paths::join(remote_path, ".velmora_upload_" + id + ".part");
  r.final_path = file_paths::join(remote_path, *name);
  r.count.declared = file_size;
  VLOG_INFO(kLogTarget, "Upload start: {} ({} bytes)", r.final_path.string(), file_size);
  auto t = admit(ctx, id, std::move(r));
  auto st = co_await std::move(t);
  if (!st.ok()) {
    transfer_error(*ch, id, st.error());
    co_return;
  }
  reply(*ch, file_channel::transfer_start(id, file_size));
}

runtime::Task<void> start_desktop_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, std::string id,
                                         std::string file_name, std::uint64_t file_size) {
  const auto checked =
      file_channel::check_upload_start(id, file_name, std::nullopt, file_size, file_channel::NameRule::bare);
  if (checked.verdict == file_channel::UploadCheck::bad_name) {
    desktop_error(*ch, id, "invalid file name");
    co_return;
  }
  if (checked.verdict != file_channel::UploadCheck::ok) {
    desktop_error(*ch, id, "invalid transfer id or file size");
    co_return;
  }
  const std::string* name = &checked.name;
  auto room = has_room(ctx.uploads, id);
  if (!co_await std::move(room)) {
    desktop_error(*ch, id, std::string(kTooMany));
    co_return;
  }
  VLOG_INFO(kLogTarget, "Desktop upload start: {} ({} bytes)", *name, file_size);
  auto find = ctx.files->run([](const platform::UserIdentity& who) -> base::Result<std::filesystem::path> {
    auto dir = platform::xdg_desktop_dir(who);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // made as the user; a failure shows at the move
    return dir;
  });
  auto desktop = co_await std::move(find);
  if (!desktop.ok()) {
    VLOG_ERROR(kLogTarget, "Failed to create file: {}", desktop.error());
    desktop_error(*ch, id, desktop.error());
    co_return;
  }
  UploadRecord r;
  r.viewer_id = ctx.viewer_id;
  r.channel_tag = ctx.channel_tag;
  r.desktop = true;
  r.partial_path = file_paths::join(upload_temp_dir().string(), "velmora_upload_" + id + ".part");
  r.final_path = file_paths::join(desktop->string(), *name);
  r.count.declared = file_size;
  VLOG_INFO(kLogTarget, "Desktop upload target: {} (temp: {})", r.final_path.string(), r.partial_path.string());
  auto t = admit(ctx, id, std::move(r));
  auto st = co_await std::move(t);
  if (!st.ok()) {
    if (st.kind() != base::ErrorKind::limit_reached) VLOG_ERROR(kLogTarget, "Failed to create file: {}", st.error());
    desktop_error(*ch, id, st.error());
    co_return;
  }
  reply(*ch, file_channel::desktop_upload_ready(id));
}

runtime::Task<void> apply_upload_chunk(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, std::string id,
                                       std::span<const std::uint8_t> data) {
  std::optional<std::string> abort_reason;
  std::string partial;
  {
    // Held for the whole chunk: lookup, check, write and count.
    auto g = co_await ctx.uploads->lock();
    auto it = g->find(id);
    if (it == g->end() || it->second.viewer_id != ctx.viewer_id) co_return;
    UploadRecord& e = it->second;
    const std::uint64_t before = e.count.received;
    if (file_channel::take_chunk(e.count, std::nullopt, data.size()) != file_channel::ChunkCheck::take) {
      abort_reason = "chunk exceeds declared upload size";
    } else {
      auto file = e.file;
      auto job = runtime::spawn_blocking([file, data]() -> base::Status {
        if (!file) return base::Err(os_text(EBADF));
        return write_all(file->fd, data);
      });
      auto st = co_await std::move(job);
      if (!st.ok()) {
        abort_reason = "file write failed: " + st.error();
      } else if ((before >> 26) != (e.count.received >> 26)) {
        VLOG_INFO(kLogTarget, "Upload progress (host received): {} MB", e.count.received / (1u << 20));
      }
    }
    if (abort_reason) {
      partial = e.partial_path.string();
      g->erase(it);  // closes the partial file
    }
  }
  if (!abort_reason) co_return;
  auto rm = discard_staged_file(ctx.files, partial);
  co_await std::move(rm);
  VLOG_WARN(kLogTarget, "Aborted upload {}: {}", id, *abort_reason);
  transfer_error(*ch, id, *abort_reason);
}

runtime::Task<void> finish_path_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, std::string id) {
  auto take = take_out(ctx.uploads, id, ctx.viewer_id);
  auto entry = co_await std::move(take);
  if (!entry) co_return;
  const std::string final_path = entry->final_path.string();
  const bool complete = entry->count.complete();
  auto finish = finish_staged_upload(ctx.files, std::move(entry->file), entry->partial_path.string(), complete,
                                     [final_path](const platform::UserIdentity&) { return final_path; });
  auto done = co_await std::move(finish);
  std::optional<std::string> failure;
  switch (done.step) {
    case FinishedUpload::Step::placed: break;
    case FinishedUpload::Step::sync_failed: failure = "sync failed: " + done.error; break;
    case FinishedUpload::Step::incomplete:
      failure = fmt::format("incomplete upload: received {} of {} bytes", entry->count.received, entry->count.declared);
      break;
    case FinishedUpload::Step::place_failed:
      failure = !done.error.empty() ? done.error
                                    : fmt::format("move failed ({}); copy failed ({})", done.placed.rename_error,
                                                  done.placed.copy_error);
      break;
  }
  if (failure) {
    VLOG_ERROR(kLogTarget, "Upload {} failed: {}", id, *failure);
    transfer_error(*ch, id, *failure);
    co_return;
  }
  VLOG_INFO(kLogTarget, "Upload complete: {}", final_path);
  reply(*ch, file_channel::transfer_complete(id));
}

runtime::Task<void> finish_desktop_upload(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, std::string id) {
  auto take = take_out(ctx.uploads, id, ctx.viewer_id);
  auto entry = co_await std::move(take);
  if (!entry) co_return;
  const std::string temp = entry->partial_path.string();
  const std::string final_path = entry->final_path.string();
  const bool complete = entry->count.declared == 0 || entry->count.received >= entry->count.declared;
  auto finish = finish_staged_upload(ctx.files, std::move(entry->file), temp, complete,
                                     [final_path](const platform::UserIdentity&) { return final_path; });
  auto done = co_await std::move(finish);
  switch (done.step) {
    case FinishedUpload::Step::placed: break;
    case FinishedUpload::Step::sync_failed:
      // Data that may not be on the disk is not reported as delivered.
      VLOG_ERROR(kLogTarget, "Desktop upload flush failed: {} ({})", temp, done.error);
      desktop_error(*ch, id, "flush failed: " + done.error);
      co_return;
    case FinishedUpload::Step::incomplete:
      VLOG_ERROR(kLogTarget, "Desktop upload INCOMPLETE: {} ({}/{} bytes) \u2014 deleting partial", temp,
                 entry->count.received, entry->count.declared);
      desktop_error(*ch, id,
                    fmt::format("incomplete: received {} of {} bytes", entry->count.received, entry->count.declared));
      co_return;
    case FinishedUpload::Step::place_failed: {
      const std::string copy_error = done.error.empty() ? done.placed.copy_error : done.error;
      if (done.error.empty())
        VLOG_WARN(kLogTarget, "rename temp\u2192final failed ({}); copying", done.placed.rename_error);
      VLOG_ERROR(kLogTarget, "copy temp\u2192final failed: {}", copy_error);
      desktop_error(*ch, id, "failed to move file to Desktop");
      co_return;
    }
  }
  if (!done.placed.rename_error.empty())
    VLOG_WARN(kLogTarget, "rename temp\u2192final failed ({}); copying", done.placed.rename_error);
  VLOG_INFO(kLogTarget, "Desktop upload complete: {} ({} bytes)", final_path, entry->count.received);
  reply(*ch, file_channel::desktop_upload_complete(id));
}

}  // namespace detail

// ---- Cancellation and close ----

runtime::Task<void> cancel_transfer(FileTransferContext ctx, std::string id) {
  std::optional<std::string> partial;
  {
    auto g = co_await ctx.uploads->lock();
    auto it = g->find(id);
    if (it != g->end() && it->second.viewer_id == ctx.viewer_id) {
      partial = it->second.partial_path.string();
      g->erase(it);
    }
  }
  if (partial) {
    auto rm = discard_staged_file(ctx.files, *partial);
    co_await std::move(rm);
    VLOG_INFO(kLogTarget, "Upload cancelled: {}", id);
  }
  std::shared_ptr<DownloadRecord> record;
  {
    auto g = co_await ctx.downloads->lock();
    auto it = g->find(id);
    if (it != g->end() && it->second && it->second->viewer_id == ctx.viewer_id) {
      record = std::move(it->second);
      g->erase(it);
    }
  }
  if (record) {
    stop_download(*record);
    VLOG_INFO(kLogTarget, "Download cancelled by viewer: {}", id);
  }
}

runtime::Task<void> cleanup_channel_transfers(UploadRegistry uploads, DownloadRegistry downloads, std::string viewer_id,
                                              std::uint64_t tag, SharedConsoleFiles files) {
  std::vector<std::string> partials;
  {
    auto g = co_await uploads->lock();
    for (auto it = g->begin(); it != g->end();) {
      if (it->second.viewer_id == viewer_id && it->second.channel_tag == tag) {
        partials.push_back(it->second.partial_path.string());
        it = g->erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : partials) {
    auto rm = detail::remove_as_user(files, p);
    const auto st = co_await std::move(rm);
    if (!st.ok() && st.kind() != base::ErrorKind::not_found)
      VLOG_WARN(kLogTarget, "Failed to remove abandoned partial upload {}: {}", p, st.error());
  }
  auto cancelling = cancel_downloads(std::move(downloads), std::move(viewer_id), tag);
  co_await std::move(cancelling);
}

}  // namespace file_transfer
