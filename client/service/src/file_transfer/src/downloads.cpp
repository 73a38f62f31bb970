#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/error.h"
#include "file_transfer/file_transfer.h"
#include "file_channel/protocol.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/time.h"
#include "transfer_internal.h"

namespace file_transfer {
namespace {

using detail::obj;
using detail::reply;

void send_error(FileChannel& ch, const std::string& id, std::string error) {
  reply(ch, file_channel::transfer_error(id, error));
}

base::Result<std::size_t> read_some(int fd, std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return base::Err(detail::os_text(errno));
  }
}

}  // namespace

std::vector<std::uint8_t> download_frame(std::string_view transfer_id, std::uint32_t index,
                                         std::span<const std::uint8_t> data) {
  return data_channels::chunk_frame(transfer_id, index, data);
}

runtime::Task<void> send_download(std::string path, std::string id, std::shared_ptr<FileChannel> ch,
                                  std::shared_ptr<DownloadRecord> record, SharedConsoleFiles files) {
  if (!file_channel::valid_download(id, path)) {
    send_error(*ch, id, "invalid transfer id or path");
    co_return;
  }
  auto open_job = files->run([path](const platform::UserIdentity&) { return open_regular_file(path); });
  auto opened = co_await std::move(open_job);
  if (!opened.ok()) {
    VLOG_ERROR(kLogTarget, "Failed to read file {}: {}", path, opened.error());
    send_error(*ch, id, opened.error());
    co_return;
  }
  if (!opened->file || opened->size > kMaxTransferBytes) {
    send_error(*ch, id, "file is not regular or exceeds the transfer limit");
    co_return;
  }
  const std::shared_ptr<PartialFile> file = opened->file;
  VLOG_INFO(kLogTarget, "Sending file: {} ({} bytes)", path, opened->size);
  reply(*ch, file_channel::download_start(id, opened->size, record->window_bytes));

  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kDownloadChunkBytes, 0);
  std::uint32_t index = 0;
  std::uint64_t sent = 0;
  for (;;) {
    if (record->cancelled.load()) {
      VLOG_INFO(kLogTarget, "Download cancelled: {}", path);
      co_return;
    }
    // Reads go to the blocking pool: the file was opened with the user's rights already.
    auto read_job =
        runtime::spawn_blocking([file, buffer] { return read_some(file->fd, buffer->data(), buffer->size()); });
    auto n = co_await std::move(read_job);
    if (!n.ok()) {
      send_error(*ch, id, n.error());
      co_return;
    }
    if (*n == 0) break;
    auto frame = download_frame(id, index, std::span<const std::uint8_t>(buffer->data(), *n));
    if (auto st = ch->send_binary(frame); !st.ok()) {
      VLOG_ERROR(kLogTarget, "Failed to send chunk: {}", st.error());
      send_error(*ch, id, st.error());
      co_return;
    }
    ++index;
    sent += *n;
    record->sent_bytes.store(sent);

    if (record->window_bytes) {
      for (;;) {
        const std::uint64_t acked = record->acked_bytes.load();
        const std::uint64_t ahead = sent > acked ? sent - acked : 0;
        if (ahead < *record->window_bytes) break;
        // A signal stored since the last wait is taken at once and the count read again.
        auto wait = runtime::timeout(kDownloadStallTimeout, record->ack_signal.notified());
        auto woke = co_await std::move(wait);
        if (!woke.ok()) {
          send_error(*ch, id, "receiver disk ACK timed out");
          co_return;
        }
      }
    }

    if (ch->buffered_amount() > kBufferedHigh) {
      std::uint64_t lowest = ch->buffered_amount();
      auto progress_at = runtime::Clock::now();
      for (;;) {
        if (record->cancelled.load()) break;
        if (!ch->is_open()) {
          send_error(*ch, id, "file channel closed");
          co_return;
        }
        const std::uint64_t now_buffered = ch->buffered_amount();
        if (now_buffered <= kBufferedLow) break;
        if (now_buffered < lowest) {
          lowest = now_buffered;
          progress_at = runtime::Clock::now();
        } else if (runtime::Clock::now() - progress_at >= kDownloadStallTimeout) {
          send_error(*ch, id, "file channel stalled");
          co_return;
        }
        co_await runtime::sleep(std::chrono::milliseconds(2));
      }
    }
  }
  reply(*ch, file_channel::transfer_complete(id));
  VLOG_INFO(kLogTarget, "File download complete: {}", path);
}

runtime::Task<void> run_download_task(std::string path, std::string id, std::shared_ptr<FileChannel> ch,
                                      std::shared_ptr<DownloadRecord> record, DownloadRegistry downloads,
                                      SharedConsoleFiles files) {
  auto t = send_download(std::move(path), id, std::move(ch), record, std::move(files));
  co_await std::move(t);
  auto g = co_await downloads->lock();
  // A cancelled download left the registry already; its id may belong to a new one by now.
  auto it = g->find(id);
  if (it != g->end() && it->second == record) g->erase(it);
}

}  // namespace file_transfer
