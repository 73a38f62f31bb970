#include "file_transfer/file_transfer.h"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "file_transfer/path_rules.h"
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

std::string text_field(const messages::Value& v, std::string_view key, std::string_view fallback) {
  const auto* f = v.find(key);
  if (f && f->is_string()) return f->as_string();
  return std::string(fallback);
}

std::optional<std::uint64_t> u64_field(const messages::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  if (f && f->is_u64()) return f->as_u64();
  return std::nullopt;
}

}  // namespace detail

namespace {

using detail::obj;
using detail::reply;

runtime::Task<void> file_peer_request(FileTransferContext ctx, std::shared_ptr<FileChannel> ch) {
  auto status = [](std::string state) {
    return obj({{"connection_id", "file"}, {"state", std::move(state)}, {"type", "file_peer_status"}});
  };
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
    reply(*ch, obj({{"error", "file server not available"}, {"type", "tcp_transfer_info"}}));
  }
}

runtime::Task<void> download_request(FileTransferContext ctx, std::shared_ptr<FileChannel> ch,
                                     const messages::Value& v) {
  std::string remote_path = detail::text_field(v, "remote_path", "");
  std::string transfer_id = detail::text_field(v, "transfer_id", "");
  auto record = std::make_shared<DownloadRecord>();
  record->window_bytes = disk_ack_window(v.find("disk_ack_window_bytes"));
  record->viewer_id = ctx.viewer_id;
  record->channel_tag = ctx.channel_tag;
  VLOG_INFO(kLogTarget, "Download request: {}", remote_path);
  bool admitted = false;
  {
    auto g = co_await ctx.downloads->lock();
    if (file_paths::is_transfer_id(transfer_id) && g->size() < kTransferRegistryLimit && !g->contains(transfer_id)) {
      g->emplace(transfer_id, record);
      admitted = true;
    }
  }
  if (!admitted) {
    reply(*ch, obj({{"error", "too many active, duplicate, or invalid downloads"},
                    {"transfer_id", transfer_id},
                    {"type", "transfer_error"}}));
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = run_download_task(std::move(remote_path), std::move(transfer_id), ch, record, ctx.downloads, ctx.files);
  (void)runtime::spawn(ex, std::move(task));
}

runtime::Task<void> disk_ack(FileTransferContext ctx, const messages::Value& v) {
  const std::string transfer_id = detail::text_field(v, "transfer_id", "");
  const std::uint64_t written = detail::u64_field(v, "written_bytes").value_or(0);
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

runtime::Task<void> list_request(FileTransferContext ctx, std::shared_ptr<FileChannel> ch, const messages::Value& v,
                                 std::string request_id) {
  std::string path = detail::text_field(v, "path", file_paths::kDefaultPath);
  VLOG_INFO(kLogTarget, "List directory request: {}", path);
  auto job = ctx.files->run([path](const platform::UserIdentity&) -> base::Result<std::vector<FileListEntry>> {
    return list_directory(path);
  });
  auto listed = co_await std::move(job);
  // Without a console user nothing is listed, and the viewer is told why: an empty listing
  // would say the folder is empty.
  if (!listed.ok()) {
    reply(*ch, obj({{"error", std::string(listed.error())}, {"request_id", request_id}, {"type", "error"}}));
    co_return;
  }
  auto out = obj({{"request_id", request_id}, {"type", "list_response"}});
  out.set("entries", FileListEntry::to_json_list(*listed));
  reply(*ch, std::move(out));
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
  const messages::Value& v = *parsed;
  const std::string type = detail::text_field(v, "type", "");
  std::string request_id = detail::text_field(v, "request_id", "");

  if (type == "upload_start") {
    auto t = detail::start_path_upload(
        ctx, ch, detail::text_field(v, "transfer_id", ""), detail::text_field(v, "file_name", "file"),
        detail::text_field(v, "remote_path", file_paths::kDefaultPath), detail::u64_field(v, "file_size").value_or(0));
    co_await std::move(t);
  } else if (type == "upload_complete") {
    auto t = detail::finish_path_upload(ctx, ch, detail::text_field(v, "transfer_id", ""));
    co_await std::move(t);
  } else if (type == "desktop_upload_start") {
    auto t = detail::start_desktop_upload(ctx, ch, request_id, detail::text_field(v, "file_name", "file"),
                                          detail::u64_field(v, "file_size").value_or(0));
    co_await std::move(t);
  } else if (type == "desktop_upload_chunk") {
    VLOG_DEBUG(kLogTarget, "Upload chunk header: request_id={}", request_id);
  } else if (type == "desktop_upload_done") {
    auto t = detail::finish_desktop_upload(ctx, ch, request_id);
    co_await std::move(t);
  } else if (type == "list_directory") {
    auto t = list_request(ctx, ch, v, request_id);
    co_await std::move(t);
  } else if (type == "download_request") {
    auto t = download_request(ctx, ch, v);
    co_await std::move(t);
  } else if (type == "download_disk_ack") {
    auto t = disk_ack(ctx, v);
    co_await std::move(t);
  } else if (type == "cancel_transfer") {
    auto t = cancel_transfer(ctx, detail::text_field(v, "transfer_id", ""));
    co_await std::move(t);
  } else if (type == "file_peer_request") {
    auto t = file_peer_request(ctx, ch);
    co_await std::move(t);
  } else if (type == "tcp_transfer_info") {
    auto t = tcp_transfer_info(ctx, ch);
    co_await std::move(t);
  } else {
    VLOG_WARN(kLogTarget, "Unknown file channel message type: {}", type);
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
