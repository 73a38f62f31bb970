#pragma once
// Files between a viewer and the host over its `file` and `file-bulk` data channels: the
// message dispatcher, downloads with their two brakes, uploads into a folder or onto the console
// user's Desktop, the directory listing, cancellation and the channels' close. Every file is
// opened, created, renamed, removed or listed with the console user's rights (ConsoleFiles).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "file_channel/disk.h"
#include "file_channel/protocol.h"
#include "messages/data_channels.h"
#include "messages/signaling.h"
#include "messages/streaming.h"
#include "messages/value.h"
#include "platform/sessions.h"
#include "platform/user_files.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "runtime/task.h"
#include "file_transfer/records.h"

namespace file_transfer {

using signaling::SignalingMessage;
using streaming::FileListEntry;
using streaming::format_modified_time;
namespace msg = signaling::msg;

// The limits and checks are the file channel core's (file_channel/protocol.h).
using file_channel::kMaxTransferBytes;
inline constexpr std::size_t kTransferRegistryLimit = file_channel::kMaxTransfers;
// The binary chunk frame is the data channels' (messages/data_channels.h), which the viewer shares.
inline constexpr std::size_t kFrameHeaderBytes = data_channels::kChunkHeaderBytes;
using data_channels::kDownloadChunkBytes;
using data_channels::kMaxUploadChunkBytes;
using file_channel::kMaxDiskAckWindow;
using file_channel::kMinDiskAckWindow;
inline constexpr std::uint64_t kBufferedHigh = 8u << 20;
inline constexpr std::uint64_t kBufferedLow = 1u << 20;
inline constexpr std::chrono::seconds kDownloadStallTimeout{120};
inline constexpr std::string_view kNoConsoleUser = "no console user";

// ---- The channel as the handlers use it ----

class FileChannel {
 public:
  virtual ~FileChannel() = default;
  virtual bool is_open() const = 0;
  virtual base::Status send_text(std::string_view text) = 0;
  virtual base::Status send_binary(std::span<const std::uint8_t> data) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
};
std::shared_ptr<FileChannel> wrap_data_channel(std::shared_ptr<rtc::DataChannel> channel);

// ---- The console user's rights ----

class ConsoleFiles {
 public:
  // The uid of the user at the console, or none.
  using ConsoleUid = std::function<std::optional<uid_t>()>;
  explicit ConsoleFiles(ConsoleUid console_uid);
  static std::shared_ptr<ConsoleFiles> from_sessions(std::shared_ptr<platform::SessionSource> sessions);

  // Runs f(user) on the file thread with the console user's rights; with no console user the
  // job does not run and the result is kNoConsoleUser.
  template <class F>
  auto run(F f) {
    return thread_->run(
        [uid = console_uid_]() -> base::Result<platform::UserIdentity> {
          auto u = uid();
          if (!u) return base::Err(base::ErrorKind::access_denied, kNoConsoleUser);
          return platform::identity_for_uid(*u);
        },
        std::move(f));
  }

 private:
  ConsoleUid console_uid_;
  std::shared_ptr<platform::UserFileThread> thread_;
};
using SharedConsoleFiles = std::shared_ptr<ConsoleFiles>;

// The console user's Desktop folder (their XDG desktop folder, else $HOME/Desktop).
runtime::Task<base::Result<std::filesystem::path>> user_desktop_dir(SharedConsoleFiles files);

// ---- One channel's handler state ----

// The file-only companion a main `file` channel may ask to offer, once.
struct FilePeerOffer {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<std::atomic<bool>> offer_started;
  // Sends the offer over the host's signaling connection.
  std::function<runtime::Task<base::Status>(SignalingMessage)> send;
  std::string target_id;
};

// The tcp_transfer_info reply for this viewer as compact JSON, or none when the direct server is
// not running. Blocking: it runs on the blocking pool.
using TcpOfferJob = std::function<std::optional<std::string>(const std::string& viewer_id)>;

struct FileTransferContext {
  std::string viewer_id;
  std::uint64_t channel_tag = 0;  // every transfer this channel starts carries it
  UploadRegistry uploads;
  DownloadRegistry downloads;
  std::optional<FilePeerOffer> file_peer_offer;
  SharedConsoleFiles files;
  TcpOfferJob tcp_offer;
};

// A tag no other channel of this process has.
std::uint64_t next_channel_tag();

// One incoming message, handled to its end (downloads are started and left running).
runtime::Task<void> process_file_channel_message(FileTransferContext ctx, std::shared_ptr<FileChannel> channel,
                                                 rtc::DataChannelMessage message);

// ---- Replies ----

std::string file_reply(messages::Value object);

// ---- Downloads ----

using file_channel::disk_ack_window;
// The chunk frame: the id's 36 bytes, the chunk index (big-endian, as the client reads it), data.
std::vector<std::uint8_t> download_frame(std::string_view transfer_id, std::uint32_t index,
                                         std::span<const std::uint8_t> data);
runtime::Task<void> send_download(std::string remote_path, std::string transfer_id,
                                  std::shared_ptr<FileChannel> channel, std::shared_ptr<DownloadRecord> record,
                                  SharedConsoleFiles files);
// send_download, then the registry entry goes (only if it is still this download's).
runtime::Task<void> run_download_task(std::string remote_path, std::string transfer_id,
                                      std::shared_ptr<FileChannel> channel, std::shared_ptr<DownloadRecord> record,
                                      DownloadRegistry downloads, SharedConsoleFiles files);

// ---- File work both transfer paths share (call on the console user's thread) ----

// The file work itself is the file channel's (file_channel/disk.h), which the app shares.
using file_channel::open_regular_file;
using file_channel::OpenedForRead;
using file_channel::place_file;
using file_channel::Placed;
using file_channel::write_all;

// ---- The end of every upload (the data channels' and the direct TCP port's) ----

// Where a finished upload goes; found on the console user's thread.
using UploadTarget = std::function<std::string(const platform::UserIdentity&)>;

struct FinishedUpload {
  enum class Step { placed, sync_failed, incomplete, place_failed } step = Step::placed;
  std::string error;   // sync_failed: the flush's error; place_failed: set when the move job did not run
  Placed placed;       // the move's outcome, when it was tried
  std::string target;  // where the file went
};

// Forces the staged file to the disk and closes it, then, when all bytes came (`complete`),
// moves it to `target` as the console user. Data that may not be on the disk is never placed.
// On every failure the staged file is removed.
runtime::Task<FinishedUpload> finish_staged_upload(SharedConsoleFiles files, std::shared_ptr<PartialFile> file,
                                                   std::string staged, bool complete, UploadTarget target);

// Removes a staged file as the console user; a failure other than its being gone already is
// logged (WARN "Failed to remove partial upload {}: {}").
runtime::Task<void> discard_staged_file(SharedConsoleFiles files, std::string path);

// ---- Listing ----

// Run with the caller's rights (the dispatcher runs them on the console user's thread).
using file_channel::host_listing;
using file_channel::sort_listing;

// ---- Uploads ----

// platform::temp_dir: TEMP, TMP or TMPDIR when set, non-empty and valid UTF-8, else /tmp.
std::filesystem::path upload_temp_dir();

// ---- Cancellation and close ----

// cancel_transfer from the viewer: its upload (partial file removed) or its download (stopped).
runtime::Task<void> cancel_transfer(FileTransferContext ctx, std::string transfer_id);
// A channel closed: the uploads and downloads that channel started, and only those.
runtime::Task<void> cleanup_channel_transfers(UploadRegistry uploads, DownloadRegistry downloads, std::string viewer_id,
                                              std::uint64_t channel_tag, SharedConsoleFiles files);

// ---- The handlers the viewer-session code installs, one object per channel ----

struct FileChannelSetup {
  FileChannelKind kind = FileChannelKind::Main;
  UploadRegistry uploads;                        // the service's, host-wide
  DownloadRegistry downloads;                    // the service's, host-wide
  std::optional<FilePeerOffer> file_peer_offer;  // a main `file` channel of a session with a file-only peer
  // On-demand companions: takes this channel's companion out of the viewer's file-only peers
  // (a newer one stays) and closes it.
  std::function<runtime::Task<void>(std::string viewer_id)> retire_companion;
  SharedConsoleFiles files;
  TcpOfferJob tcp_offer;
};
std::shared_ptr<FileChannelHandlers> make_file_channel_handlers(FileChannelSetup setup);

}  // namespace file_transfer
