#include "file_transfer/file_transfer.h"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "file_channel/path_rules.h"
#include "file_channel/protocol.h"
#include "logging/log.h"
#include "messages/json.h"
#include "messages/writer.h"
#include "platform/paths.h"
#include "rtc/asio.h"
#include "runtime/blocking.h"
#include "transfer_internal.h"

namespace file_transfer {
namespace {

class RtcFileChannel final : public FileChannel {
 public:
  explicit RtcFileChannel(std::shared_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)) {}
  bool is_open() const override { return ch_->ready_state() == rtc::DataChannelState::Open; }
  base::Status send_text(std::string_view text) override { return ch_->send_text(text); }
  base::Status send_binary(std::span<const std::uint8_t> data) override { return ch_->send_binary(data); }
  std::uint64_t buffered_amount() const override { return ch_->buffered_amount(); }

 private:
  std::shared_ptr<rtc::DataChannel> ch_;
};

std::atomic<std::uint64_t> channel_tags{0};

}  // namespace

std::shared_ptr<FileChannel> wrap_data_channel(std::shared_ptr<rtc::DataChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<RtcFileChannel>(std::move(channel));
}

ConsoleFiles::ConsoleFiles(ConsoleUid console_uid)
    : console_uid_(std::move(console_uid)), thread_(std::make_shared<platform::UserFileThread>()) {}

std::shared_ptr<ConsoleFiles> ConsoleFiles::from_sessions(std::shared_ptr<platform::SessionSource> sessions) {
  return std::make_shared<ConsoleFiles>([sessions]() -> std::optional<uid_t> {
    if (!sessions) return std::nullopt;
    auto s = sessions->active_console_session();
    if (!s || !s->uid) return std::nullopt;
    return static_cast<uid_t>(*s->uid);
  });
}

runtime::Task<base::Result<std::filesystem::path>> user_desktop_dir(SharedConsoleFiles files) {
  auto job = files->run([](const platform::UserIdentity& who) -> base::Result<std::filesystem::path> {
    return platform::xdg_desktop_dir(who);
  });
  auto r = co_await std::move(job);
  co_return r;
}

std::uint64_t next_channel_tag() { return ++channel_tags; }

std::string file_reply(messages::Value object) { return messages::to_json(object); }

namespace detail {

void reply(FileChannel& ch, messages::Value object) {
  const std::string text = file_reply(std::move(object));
  (void)ch.send_text(text);  // a reply that cannot be sent is dropped
}

messages::Value obj(std::initializer_list<std::pair<std::string, messages::Value>> members) {
  auto v = messages::Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

}  // namespace detail

namespace {

using detail::obj;
using detail::reply;

runtime::Task<void> file_peer_request(FileTransferContext ctx, std::shared_ptr<FileChannel> ch) {
  auto status = [](std::string_view state) { return file_channel::file_peer_status(state); };
  if (!ctx.file_peer_offer) {
    reply(*ch, status("unavailable"));
    co_return;
  }
  auto& offer = *ctx.file_peer_offer;
  bool expected = false;
  if (!offer.offer_started->compare_exchange_strong(expected, true)) {
    reply(*ch, status("already_started"));
    co_return;
  }
  base::Status st;
  auto pc = offer.peer_connection;
  if (!pc) {
    st = base::Err("file-only peer connection is gone");
  } else {
    auto made = co_await rtc::async_create_offer(*pc, boost::asio::use_awaitable);
    if (!made.ok()) {
      st = made.err();
    } else {
      std::string sdp = made->sdp;
      rtc::SessionDescription desc = std::move(*made);
      auto set = co_await rtc::async_set_local_description(*pc, std::move(desc), boost::asio::use_awaitable);
      if (!set.ok()) {
        st = set.err();
      } else {
        msg::SdpOffer m;
        m.target_id = offer.target_id;
        m.sdp = std::move(sdp);
        m.connection_id = "file";
        st = co_await offer.send(SignalingMessage{std::move(m)});
      }
    }
  }
  if (!st.ok()) {
    offer.offer_started->store(false);
    auto v = status("error");
    v.set("error", st.error());
    reply(*ch, std::move(v));
    co_return;
  }
  auto v = status("offer_sent");
  v.set("flow_control", obj({{"download_ack", "download_disk_ack"}, {"transport", "buffered_amount"}}));
  reply(*ch, std::move(v));
}

runtime::Task<void> tcp_transfer_info(FileTransferContext ctx, std::shared_ptr<FileChannel> ch) {
  std::optional<std::string> offer;
  if (ctx.tcp_offer) {
    auto job = ctx.tcp_offer;
    auto wait = runtime::spawn_blocking([job, viewer = ctx.viewer_id] { return job(viewer); });
    offer = co_await std::move(wait);
  }
  if (offer) {
    (void)ch->send_text(*offer);
  } else {
    reply(*ch, file_channel::tcp_transfer_refused("file server not available"));
  }
}

runtime::Task<void> download_request(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                     const file_channel::Request& req) {
  std::string remote_path = req.remote_path.value_or("");
  std::string transfer_id = req.transfer_id.value_or("");
  auto record = std::make_shared<DownloadRecord>();
  record->window_bytes = req.disk_ack_window;
  record->viewer_id = ctx.viewer_id;
  record->channel_tag = ctx.channel_tag;
  VLOG_INFO(kLogTarget, "Download request: {}", remote_path);
  bool admitted = false;
  {
    auto g = co_await ctx.downloads->lock();
    if (file_paths::is_transfer_id(transfer_id) &&
        file_channel::room_for(g->size(), g->contains(transfer_id)) == file_channel::Room::free) {
      g->emplace(transfer_id, record);
      admitted = true;
    }
  }
  if (!admitted) {
    reply(*ch, file_channel::transfer_error(transfer_id, "too many active, duplicate, or invalid downloads"));
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = run_download_task(std::move(remote_path), std::move(transfer_id), ch, record, ctx.downloads, ctx.files);
  (void)runtime::spawn(ex, std::move(task));
}

runtime::Task<void> disk_ack(FileTransferContext ctx, const file_channel::Request& req) {
  const std::string transfer_id = req.transfer_id.value_or("");
  const std::uint64_t written = req.written_bytes.value_or(0);
  std::shared_ptr<DownloadRecord> record;
  {
    auto g = co_await ctx.downloads->lock();
    auto it = g->find(transfer_id);
    if (it != g->end() && it->second && it->second->viewer_id == ctx.viewer_id) record = it->second;
  }
  if (!record) co_return;
  const std::uint64_t sent = record->sent_bytes.load();
  if (!record->window_bytes || written > sent) {
    VLOG_WARN(kLogTarget, "Rejected invalid disk ACK for {}: {} > sent {}", transfer_id, written, sent);
    co_return;
  }
  std::uint64_t old = record->acked_bytes.load();
  while (old < written && !record->acked_bytes.compare_exchange_weak(old, written)) {
  }
  record->ack_signal.notify_one();
}

runtime::Task<void> list_request(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                 const file_channel::Request& req, std::string request_id) {
  std::string path = req.path.value_or(std::string(file_paths::kDefaultPath));
  VLOG_INFO(kLogTarget, "List directory request: {}", path);
  // The top level starts with the console user's home: their files, not the system's.
  auto job = ctx.files->run([path](const platform::UserIdentity& user) -> base::Result<std::vector<FileListEntry>> {
    return host_listing(path, user.home.string());
  });
  auto listed = co_await std::move(job);
  // Without a console user nothing is listed, and the viewer is told why: an empty listing
  // would say the folder is empty.
  if (!listed.ok()) {
    reply(*ch, file_channel::request_error(request_id, listed.error()));
    co_return;
  }
  reply(*ch, file_channel::list_response(request_id, *listed));
}

}  // namespace

runtime::Task<void> process_file_channel_message(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                                 rtc::DataChannelMessage message) {
  if (!ch) co_return;
  if (!message.is_string) {
    auto frame = data_channels::read_chunk_frame(message.data);
    if (!frame) {
      VLOG_WARN(kLogTarget, "Rejected malformed file chunk ({} bytes)", message.data.size());
      co_return;
    }
    if (!file_paths::is_transfer_id(frame->transfer_id)) {
      VLOG_WARN(kLogTarget, "Rejected file chunk with invalid transfer id");
      co_return;
    }
    auto t = detail::apply_upload_chunk(ctx, ch, std::string(frame->transfer_id), frame->data);
    co_await std::move(t);
    co_return;
  }
  const std::string_view text = message.text();
  if (!platform::valid_utf8(text)) {
    VLOG_WARN(kLogTarget, "Rejected non-UTF8 text file-channel frame");
    co_return;
  }
  VLOG_DEBUG(kLogTarget, "File channel message: {}", text);
  auto parsed = messages::parse_json_value(text);
  if (!parsed.ok()) co_return;
  const file_channel::Request req = file_channel::read_request(*parsed);
  const std::string& type = req.type;
  std::string request_id = req.request_id.value_or("");
  const std::string transfer_id = req.transfer_id.value_or("");

  using K = file_channel::RequestKind;
  switch (req.kind) {
    case K::upload_start: {
      auto t = detail::start_path_upload(ctx, ch, transfer_id, req.file_name.value_or("file"),
                                         req.remote_path.value_or(std::string(file_paths::kDefaultPath)),
                                         req.file_size.value_or(0));
      co_await std::move(t);
      break;
    }
    case K::upload_complete: {
      auto t = detail::finish_path_upload(ctx, ch, transfer_id);
      co_await std::move(t);
      break;
    }
    case K::desktop_upload_start: {
      auto t =
          detail::start_desktop_upload(ctx, ch, request_id, req.file_name.value_or("file"), req.file_size.value_or(0));
      co_await std::move(t);
      break;
    }
    case K::desktop_upload_chunk: VLOG_DEBUG(kLogTarget, "Upload chunk header: request_id={}", request_id); break;
    case K::desktop_upload_done: {
      auto t = detail::finish_desktop_upload(ctx, ch, request_id);
      co_await std::move(t);
      break;
    }
    case K::list_directory: {
      auto t = list_request(ctx, ch, req, request_id);
      co_await std::move(t);
      break;
    }
    case K::download_request: {
      auto t = download_request(ctx, ch, req);
      co_await std::move(t);
      break;
    }
    case K::download_disk_ack: {
      auto t = disk_ack(ctx, req);
      co_await std::move(t);
      break;
    }
    case K::cancel_transfer: {
      auto t = cancel_transfer(ctx, transfer_id);
      co_await std::move(t);
      break;
    }
    case K::file_peer_request: {
      auto t = file_peer_request(ctx, ch);
      co_await std::move(t);
      break;
    }
    case K::tcp_transfer_info: {
      auto t = tcp_transfer_info(ctx, ch);
      co_await std::move(t);
      break;
    }
    // The in-app host's management messages are not the host service's.
    case K::create_directory:
    case K::remove:
    case K::rename:
    case K::unknown: VLOG_WARN(kLogTarget, "Unknown file channel message type: {}", type); break;
  }
}

// ---- Handlers ----

namespace {

class FileTransferHandlers final : public FileChannelHandlers {
 public:
  explicit FileTransferHandlers(FileChannelSetup s) : setup_(std::move(s)), tag_(next_channel_tag()) {}

  runtime::Task<void> on_channel_closed(std::string viewer_id, DownloadRegistry downloads,
                                        UploadRegistry uploads) override {
    switch (setup_.kind) {
      case FileChannelKind::Main: VLOG_WARN(kLogTarget, "File data channel closed"); break;
      case FileChannelKind::FileOnly: VLOG_WARN(kLogTarget, "File-only data channel closed"); break;
      case FileChannelKind::OnDemandFileOnly: VLOG_WARN(kLogTarget, "On-demand file-only data channel closed"); break;
    }
    auto clean = cleanup_channel_transfers(uploads, downloads, viewer_id, tag_, setup_.files);
    co_await std::move(clean);
    if (setup_.kind != FileChannelKind::OnDemandFileOnly || !setup_.retire_companion) co_return;
    auto retiring = setup_.retire_companion(std::move(viewer_id));
    co_await std::move(retiring);
  }

  runtime::Task<void> on_message(std::string viewer_id, std::weak_ptr<rtc::DataChannel> channel,
                                 rtc::DataChannelMessage message) override {
    auto strong = channel.lock();
    if (!strong) co_return;
    FileTransferContext ctx = context(std::move(viewer_id));
    auto ch = wrap_data_channel(std::move(strong));
    auto t = process_file_channel_message(std::move(ctx), std::move(ch), std::move(message));
    co_await std::move(t);
  }

  FileTransferContext context(std::string viewer_id) const {
    FileTransferContext ctx;
    ctx.viewer_id = std::move(viewer_id);
    ctx.channel_tag = tag_;
    ctx.uploads = setup_.uploads;
    ctx.downloads = setup_.downloads;
    ctx.file_peer_offer = setup_.file_peer_offer;
    ctx.files = setup_.files;
    ctx.tcp_offer = setup_.tcp_offer;
    return ctx;
  }

 private:
  FileChannelSetup setup_;
  std::uint64_t tag_;
};

}  // namespace

std::shared_ptr<FileChannelHandlers> make_file_channel_handlers(FileChannelSetup setup) {
  return std::make_shared<FileTransferHandlers>(std::move(setup));
}

}  // namespace file_transfer
