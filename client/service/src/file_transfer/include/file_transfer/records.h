#pragma once
// The transfers the host has running, host-wide: one record per download and per upload, keyed
// by transfer id, with the viewer and the channel that started each. The viewer sessions keep
// the registries; the file-channel handlers and the teardown fill and empty them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_channel/disk.h"
#include "file_channel/protocol.h"
#include "rtc/data_channel.h"
#include "runtime/async_mutex.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace file_transfer {

// File transfer logs under the viewer sessions' target.
inline constexpr const char* kLogTarget = "velmora_host::streaming";

struct DownloadRecord {
  std::string viewer_id;
  std::atomic<std::uint64_t> acked_bytes{0};
  // One signal wakes one waiter or is stored for the next wait.
  runtime::Notify ack_signal;
  // The disk-ACK window; none when the viewer asked for none.
  std::optional<std::uint64_t> window_bytes;
  // File bytes sent so far; written by the download task alone.
  std::atomic<std::uint64_t> sent_bytes{0};
  // Set by a cancel: the sender stops before its next chunk.
  std::atomic<bool> cancelled{false};
  // The channel that started it (0: none named); a channel's close ends only its own.
  std::uint64_t channel_tag = 0;
};
using DownloadRegistry = std::shared_ptr<runtime::AsyncMutex<std::map<std::string, std::shared_ptr<DownloadRecord>>>>;

// An upload's open partial file; closed when the last holder lets go.
using PartialFile = file_channel::OpenFile;

struct UploadRecord {
  std::string viewer_id;
  std::filesystem::path partial_path;
  bool finished = false;
  std::filesystem::path final_path;
  std::shared_ptr<PartialFile> file;
  file_channel::UploadCount count;  // chunks are not numbered here
  bool desktop = false;
  std::uint64_t channel_tag = 0;
};
using UploadRegistry = std::shared_ptr<runtime::AsyncMutex<std::map<std::string, UploadRecord>>>;

inline DownloadRegistry make_download_registry() {
  return std::make_shared<runtime::AsyncMutex<std::map<std::string, std::shared_ptr<DownloadRecord>>>>();
}
inline UploadRegistry make_upload_registry() {
  return std::make_shared<runtime::AsyncMutex<std::map<std::string, UploadRecord>>>();
}

// Wakes a download's sender for good: cancelled, with every byte counted as acknowledged.
void stop_download(DownloadRecord& record);
// Takes the viewer's downloads (only those of one channel when `channel_tag` is given) out of
// the registry and stops them.
runtime::Task<void> cancel_downloads(DownloadRegistry downloads, std::string viewer_id,
                                     std::optional<std::uint64_t> channel_tag);
// Takes the viewer's downloads out of the registry and wakes their senders for good.
runtime::Task<void> cancel_viewer_transfers(DownloadRegistry downloads, std::string viewer_id);
// Removes the viewer's unfinished uploads and deletes their partial files.
runtime::Task<void> remove_abandoned_uploads(UploadRegistry uploads, std::string viewer_id);

// ---- The file channel's handlers, as the viewer sessions install them ----

enum class FileChannelKind { Main, FileOnly, OnDemandFileOnly };

// The handlers of one `file` / `file-bulk` channel.
class FileChannelHandlers {
 public:
  virtual ~FileChannelHandlers() = default;
  virtual runtime::Task<void> on_channel_closed(std::string viewer_id, DownloadRegistry downloads,
                                                UploadRegistry uploads) = 0;
  virtual runtime::Task<void> on_message(std::string viewer_id, std::weak_ptr<rtc::DataChannel> channel,
                                         rtc::DataChannelMessage message) = 0;
};

}  // namespace file_transfer
