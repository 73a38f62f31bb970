// Data channels over webrtcbin's SCTP transport.

#include <algorithm>
#include <cstring>
#include <utility>

#include "core.h"
#include "logging/log.h"

namespace rtc {
namespace detail {
namespace {

void sig_open(GstWebRTCDataChannel*, gpointer ud) {
  if (auto c = lock_weak_ref<ChannelCore>(ud)) c->report_open();
}
void sig_close(GstWebRTCDataChannel*, gpointer ud) {
  if (auto c = lock_weak_ref<ChannelCore>(ud)) post_handler(*c->queue, c, &ChannelCore::on_close);
}
void sig_low(GstWebRTCDataChannel*, gpointer ud) {
  if (auto c = lock_weak_ref<ChannelCore>(ud)) post_handler(*c->queue, c, &ChannelCore::on_low);
}
void sig_error(GstWebRTCDataChannel*, GError* err, gpointer ud) {
  if (auto c = lock_weak_ref<ChannelCore>(ud))
    post_handler(*c->queue, c, &ChannelCore::on_error,
                 std::string(err && err->message ? err->message : "data channel error"));
}

// What a channel keeps for a handler that is not set yet.
constexpr std::size_t kMaxUndeliveredMessages = 256;
constexpr std::size_t kMaxUndeliveredBytes = 1 << 20;

void deliver(const std::shared_ptr<ChannelCore>& c, DataChannelMessage msg) {
  c->queue->push_async(
      [c, msg = std::move(msg)](SerialQueue::Done done) mutable { c->receive(std::move(msg), std::move(done)); });
}

void sig_message_string(GstWebRTCDataChannel*, gchar* str, gpointer ud) {
  auto c = lock_weak_ref<ChannelCore>(ud);
  if (!c) return;
  DataChannelMessage msg;
  msg.is_string = true;
  if (str) msg.data.assign(str, str + std::strlen(str));
  deliver(c, std::move(msg));
}

void sig_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer ud) {
  auto c = lock_weak_ref<ChannelCore>(ud);
  if (!c) return;
  DataChannelMessage msg;
  if (bytes) {
    gsize n = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &n));
    if (p) msg.data.assign(p, p + n);
  }
  deliver(c, std::move(msg));
}

}  // namespace

void ChannelCore::receive(DataChannelMessage msg, std::function<void()> done) {
  bool waiting = false;
  bool dropped = false;
  bool log_drop = false;
  {
    std::lock_guard lk(m);
    waiting = !message_handler_set;
    if (waiting &&
        (undelivered.size() >= kMaxUndeliveredMessages || undelivered_bytes + msg.data.size() > kMaxUndeliveredBytes)) {
      dropped = true;
      log_drop = !std::exchange(overflow_logged, true);
    } else {
      undelivered_bytes += msg.data.size();
      undelivered.push_back(std::move(msg));
    }
  }
  if (log_drop)
    VLOG_WARN(kLogTarget, "data channel without a message handler: dropping what arrives beyond {} messages",
              kMaxUndeliveredMessages);
  if (waiting || dropped) {
    done();
    return;
  }
  drain(std::move(done));
}

void ChannelCore::drain(std::function<void()> done) {
  DataChannelMessage msg;
  std::function<void(DataChannelMessage, std::function<void()>)> h;
  {
    std::lock_guard lk(m);
    if (undelivered.empty()) {
      undelivered_bytes = 0;
    } else if (!on_message) {
      // A handler that was cleared again: what comes goes nowhere.
      undelivered.clear();
      undelivered_bytes = 0;
    } else {
      msg = std::move(undelivered.front());
      undelivered.pop_front();
      undelivered_bytes -= std::min(undelivered_bytes, msg.data.size());
      h = on_message;
    }
  }
  if (!h) {
    done();
    return;
  }
  h(std::move(msg), [c = shared_from_this(), done = std::move(done)]() mutable { c->drain(std::move(done)); });
}

void ChannelCore::handler_set() {
  {
    std::lock_guard lk(m);
    if (message_handler_set) return;
    message_handler_set = true;
    if (undelivered.empty()) return;
  }
  queue->push_async([c = shared_from_this()](SerialQueue::Done done) { c->drain(std::move(done)); });
}

void ChannelCore::report_open() {
  queue->push([c = shared_from_this()] {
    std::function<void()> h;
    {
      std::lock_guard lk(c->m);
      if (c->open_reported || !c->on_open) return;
      c->open_reported = true;
      h = c->on_open;
    }
    h();
  });
}

ChannelCore::~ChannelCore() {
  if (!channel) return;
  for (auto id : handlers) g_signal_handler_disconnect(channel, id);
  g_object_unref(channel);
}

void ChannelCore::connect_signals() {
  auto self = shared_from_this();
  const std::pair<const char*, GCallback> signals[] = {
      {"on-open", G_CALLBACK(sig_open)},
      {"on-close", G_CALLBACK(sig_close)},
      {"on-error", G_CALLBACK(sig_error)},
      {"on-buffered-amount-low", G_CALLBACK(sig_low)},
      {"on-message-string", G_CALLBACK(sig_message_string)},
      {"on-message-data", G_CALLBACK(sig_message_data)},
  };
  for (const auto& [name, callback] : signals) handlers.push_back(connect_weak(channel, name, callback, self));
}

}  // namespace detail

namespace {
template <class T>
T get_prop(GstWebRTCDataChannel* ch, const char* name) {
  T v{};
  g_object_get(ch, name, &v, nullptr);
  return v;
}
}  // namespace

DataChannel::~DataChannel() = default;

std::string DataChannel::label() const {
  gchar* s = get_prop<gchar*>(core_->channel, "label");
  std::string out = s ? s : "";
  g_free(s);
  return out;
}
std::optional<std::uint16_t> DataChannel::id() const {
  int id = get_prop<int>(core_->channel, "id");
  if (id < 0) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}
bool DataChannel::ordered() const { return get_prop<gboolean>(core_->channel, "ordered"); }
std::optional<std::uint16_t> DataChannel::max_retransmits() const {
  int v = get_prop<int>(core_->channel, "max-retransmits");
  if (v < 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
std::optional<std::uint16_t> DataChannel::max_packet_life_time() const {
  int v = get_prop<int>(core_->channel, "max-packet-lifetime");
  if (v < 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
std::string DataChannel::protocol() const {
  gchar* s = get_prop<gchar*>(core_->channel, "protocol");
  std::string out = s ? s : "";
  g_free(s);
  return out;
}
bool DataChannel::negotiated() const { return get_prop<gboolean>(core_->channel, "negotiated"); }
DataChannelState DataChannel::ready_state() const {
  auto s = get_prop<GstWebRTCDataChannelState>(core_->channel, "ready-state");
  int v = static_cast<int>(s);
  if (v < 1 || v > 4) return DataChannelState::Unspecified;
  return static_cast<DataChannelState>(v);
}
std::uint64_t DataChannel::buffered_amount() const { return get_prop<guint64>(core_->channel, "buffered-amount"); }
std::uint64_t DataChannel::buffered_amount_low_threshold() const {
  return get_prop<guint64>(core_->channel, "buffered-amount-low-threshold");
}
void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(core_->channel, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

base::Status DataChannel::send_text(std::string_view text) {
  if (ready_state() != DataChannelState::Open) return base::Err("data channel is not open");
  std::string s(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(core_->channel, s.c_str(), &err)) {
    std::string msg = err && err->message ? err->message : "data channel send failed";
    if (err) g_error_free(err);
    return base::Err(msg);
  }
  return base::ok();
}

base::Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
  if (ready_state() != DataChannelState::Open) return base::Err("data channel is not open");
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(core_->channel, bytes, &err);
  g_bytes_unref(bytes);
  if (!ok) {
    std::string msg = err && err->message ? err->message : "data channel send failed";
    if (err) g_error_free(err);
    return base::Err(msg);
  }
  return base::ok();
}

void DataChannel::close() { gst_webrtc_data_channel_close(core_->channel); }

void DataChannel::on_open(std::function<void()> f) {
  {
    std::lock_guard lk(core_->m);
    core_->on_open = std::move(f);
  }
  // A channel that opened before the handler was set still reports its opening, once.
  if (ready_state() == DataChannelState::Open) core_->report_open();
}
void DataChannel::on_close(std::function<void()> f) {
  std::lock_guard lk(core_->m);
  core_->on_close = std::move(f);
}
void DataChannel::on_error(std::function<void(std::string)> f) {
  std::lock_guard lk(core_->m);
  core_->on_error = std::move(f);
}
void DataChannel::on_buffered_amount_low(std::function<void()> f) {
  std::lock_guard lk(core_->m);
  core_->on_low = std::move(f);
}
void DataChannel::on_message(std::function<void(DataChannelMessage)> f) {
  if (!f) {
    on_message_async(nullptr);
    return;
  }
  on_message_async([f = std::move(f)](DataChannelMessage m, std::function<void()> done) {
    f(std::move(m));
    done();
  });
}
void DataChannel::on_message_async(std::function<void(DataChannelMessage, std::function<void()>)> f) {
  const bool set = static_cast<bool>(f);
  {
    std::lock_guard lk(core_->m);
    core_->on_message = std::move(f);
  }
  if (set) core_->handler_set();
}

}  // namespace rtc
