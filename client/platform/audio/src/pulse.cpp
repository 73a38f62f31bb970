#include "platform/audio/pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// A server that takes longer than this to answer counts as absent.
constexpr auto kAnswerLimit = std::chrono::milliseconds(5000);

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(ml_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// Under the loop lock: lets the loop run until done() holds or the limit passes. Polled, so that
// a server that never answers cannot hold the caller.
bool wait_locked(pa_threaded_mainloop* ml, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = kAnswerLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pa_threaded_mainloop_unlock(ml);
    std::this_thread::sleep_for(2ms);
    pa_threaded_mainloop_lock(ml);
  }
  return true;
}

// Under the loop lock: waits for an operation and drops it; cancelled (its callback never runs)
// when the server does not finish it in time. False unless it finished.
bool finish_operation(pa_threaded_mainloop* ml, pa_operation* op) {
  if (!op) return false;
  bool done = wait_locked(ml, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!done) pa_operation_cancel(op);
  bool finished = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return finished;
}

std::string error_text(int err) {
  if (err == PA_ERR_NOENTITY || err == PA_ERR_KILLED) return std::string(kDeviceNotAvailable);
  if (err == PA_ERR_INVALID) return std::string(kInvalidArgument);
  if (err == PA_ERR_NOTSUPPORTED) return std::string(kStreamConfigNotSupported);
  return backend_error(pa_strerror(err));
}

// Under the loop lock: waits for a connected stream to be ready. An error text, or nothing once
// it is.
std::optional<std::string> settle(pa_threaded_mainloop* ml, pa_stream* s) {
  bool settled = wait_locked(ml, [s] {
    auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  });
  if (!settled) return backend_error("the audio server did not open the stream in time");
  if (pa_stream_get_state(s) != PA_STREAM_READY) return error_text(pa_context_errno(pa_stream_get_context(s)));
  return std::nullopt;
}

// One server connection: a threaded main loop and its context. Devices and streams keep it.
class Connection {
 public:
  static std::shared_ptr<Connection> open() {
    std::shared_ptr<Connection> c(new Connection);
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) return nullptr;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Velmora Remote");
    c->ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->ml_), "Velmora Remote", props);
    pa_proplist_free(props);
    if (!c->ctx_) return nullptr;
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(c->ml_) < 0) return nullptr;
    c->started_ = true;
    if (!c->subscribe()) return nullptr;
    return c;
  }

  ~Connection() {
    if (started_) pa_threaded_mainloop_stop(ml_);  // the loop thread is gone after this
    if (ctx_) {
      pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_threaded_mainloop_free(ml_);
  }

  pa_threaded_mainloop* loop() const { return ml_; }
  pa_context* context() const { return ctx_; }

  bool alive() {
    LoopLock l(ml_);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  std::optional<std::string> default_sink() {
    std::lock_guard g(mu_);
    return default_sink_;
  }

 private:
  Connection() = default;

  bool subscribe() {
    LoopLock l(ml_);
    bool ready = wait_locked(ml_, [this] {
      return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    });
    if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) return false;
    // A change of the default sink is a SERVER change event; its default sink is read anew.
    pa_context_set_subscribe_callback(ctx_, &Connection::on_event, this);
    if (pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    return finish_operation(ml_, pa_context_get_server_info(ctx_, &Connection::on_server_info, this));
  }

  static void on_event(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t, void* self) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (pa_operation* op = pa_context_get_server_info(ctx, &Connection::on_server_info, self)) pa_operation_unref(op);
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* c = static_cast<Connection*>(self);
    std::lock_guard g(c->mu_);
    if (info && info->default_sink_name && *info->default_sink_name)
      c->default_sink_ = info->default_sink_name;
    else
      c->default_sink_.reset();
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
  std::mutex mu_;
  std::optional<std::string> default_sink_;
};

// What the capture and the playback stream share: the stream on the connection's loop, the
// error callback called once when a stream that was ready fails, and the uncork that starts it.
template <class Callbacks>
class PulseStreamBase {
 protected:
  PulseStreamBase(std::shared_ptr<Connection> conn, Callbacks callbacks, SampleFormat format)
      : conn_(std::move(conn)), callbacks_(std::move(callbacks)), format_(format) {}

  // Under the loop lock: a new stream whose state is watched, or the server's error.
  std::optional<std::string> create(const char* name, const pa_sample_spec& spec) {
    pa_context* ctx = conn_->context();
    s_ = pa_stream_new(ctx, name, &spec, nullptr);
    if (!s_) return error_text(pa_context_errno(ctx));
    pa_stream_set_state_callback(s_, &PulseStreamBase::on_state, this);
    return std::nullopt;
  }

  // Stops the stream; the loop calls nothing of ours afterwards.
  void close() {
    {
      LoopLock l(conn_->loop());
      if (s_) {
        pa_stream_set_read_callback(s_, nullptr, nullptr);
        pa_stream_set_write_callback(s_, nullptr, nullptr);
        pa_stream_set_state_callback(s_, nullptr, nullptr);
        pa_stream_disconnect(s_);
        pa_stream_unref(s_);
        s_ = nullptr;
      }
    }
    callbacks_ = {};
  }

  base::Status uncork() {
    LoopLock l(conn_->loop());
    if (!s_ || pa_stream_get_state(s_) != PA_STREAM_READY) return base::Err(std::string(kStreamDeviceGone));
    bool ok = finish_operation(conn_->loop(), pa_stream_cork(s_, 0, &PulseStreamBase::on_success, &uncorked_));
    if (!ok || !uncorked_) {
      if (pa_stream_get_state(s_) != PA_STREAM_READY) return base::Err(std::string(kStreamDeviceGone));
      return base::Err(error_text(pa_context_errno(conn_->context())));
    }
    return base::ok();
  }

  std::shared_ptr<Connection> conn_;
  Callbacks callbacks_;
  SampleFormat format_;
  pa_stream* s_ = nullptr;

 private:
  static void on_success(pa_stream*, int success, void* flag) { *static_cast<bool*>(flag) = success != 0; }

  static void on_state(pa_stream* s, void* self) {
    auto* st = static_cast<PulseStreamBase*>(self);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
      st->ready_seen_ = true;
      return;
    }
    if (PA_STREAM_IS_GOOD(state) || !st->ready_seen_ || st->error_sent_) return;
    st->error_sent_ = true;
    // A lost server connection is the backend's error, not a device's.
    pa_context* ctx = pa_stream_get_context(s);
    std::string text = PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))
                           ? error_text(pa_context_errno(ctx))
                           : backend_error(pa_strerror(pa_context_errno(ctx)));
    if (st->callbacks_.error) {
      try {
        st->callbacks_.error(text);
      } catch (...) {
      }
    }
  }

  bool ready_seen_ = false;
  bool error_sent_ = false;
  bool uncorked_ = false;
};

class PulseStream final : public InputStream, PulseStreamBase<InputCallbacks> {
 public:
  PulseStream(std::shared_ptr<Connection> conn, InputCallbacks callbacks, SampleFormat format)
      : PulseStreamBase(std::move(conn), std::move(callbacks), format) {}

  ~PulseStream() override { close(); }

  // Under the loop lock. An error text, or nothing once the stream is ready (corked).
  std::optional<std::string> connect(const std::string& source, const pa_sample_spec& spec) {
    if (auto error = create("Velmora loopback", spec)) return error;
    pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));  // 10 ms buffers
    // A stream whose monitor goes away fails instead of being moved to another device: the
    // capture then restarts on whatever the default is.
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(s_, source.c_str(), &attr, flags) < 0)
      return error_text(pa_context_errno(conn_->context()));
    return settle(conn_->loop(), s_);
  }

  base::Status play() override { return uncork(); }

 private:
  static void on_read(pa_stream* s, std::size_t, void* self) {
    auto* st = static_cast<PulseStream*>(self);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) st->deliver(data, n);  // no data: a hole in the stream, skipped
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, std::size_t bytes) {
    try {
      if (format_ == SampleFormat::I16 && callbacks_.i16)
        callbacks_.i16(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), bytes / 2));
      else if (format_ == SampleFormat::F32 && callbacks_.f32)
        callbacks_.f32(std::span<const float>(static_cast<const float*>(data), bytes / 4));
    } catch (...) {
      // A callback must not unwind through libpulse; the buffer is lost.
    }
  }
};

// A playback stream on a sink; the data callback fills whatever the server asks for.
class PulsePlayback final : public OutputStream, PulseStreamBase<OutputCallbacks> {
 public:
  PulsePlayback(std::shared_ptr<Connection> conn, OutputCallbacks callbacks, SampleFormat format)
      : PulseStreamBase(std::move(conn), std::move(callbacks), format) {}

  ~PulsePlayback() override { close(); }

  // Under the loop lock. An error text, or nothing once the stream is ready (corked).
  std::optional<std::string> connect(const std::string& sink, const pa_sample_spec& spec) {
    if (auto error = create("Velmora playback", spec)) return error;
    pa_stream_set_write_callback(s_, &PulsePlayback::on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(s_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
      return error_text(pa_context_errno(conn_->context()));
    return settle(conn_->loop(), s_);
  }

  base::Status play() override { return uncork(); }

 private:
  static void on_write(pa_stream* s, std::size_t nbytes, void* self) {
    auto* st = static_cast<PulsePlayback*>(self);
    while (nbytes > 0) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n == 0) return;
      st->fill(data, n);
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= std::min(n, nbytes);
    }
  }

  void fill(void* data, std::size_t bytes) {
    try {
      if (format_ == SampleFormat::I16 && callbacks_.i16) {
        callbacks_.i16(std::span<std::int16_t>(static_cast<std::int16_t*>(data), bytes / 2));
        return;
      }
      if (format_ == SampleFormat::U16 && callbacks_.u16) {
        callbacks_.u16(std::span<std::uint16_t>(static_cast<std::uint16_t*>(data), bytes / 2));
        return;
      }
      if (format_ == SampleFormat::F32 && callbacks_.f32) {
        callbacks_.f32(std::span<float>(static_cast<float*>(data), bytes / 4));
        return;
      }
    } catch (...) {
    }
    std::memset(data, 0, bytes);
  }
};

// A stream of `config` on `device`, connected and ready (corked); the server's error otherwise.
template <class Stream, class Interface, class Callbacks>
base::Result<std::unique_ptr<Interface>> open_stream(const std::shared_ptr<Connection>& conn, Callbacks callbacks,
                                                     const StreamConfig& config, const std::string& device) {
  pa_sample_spec spec{};
  if (config.format == SampleFormat::I16)
    spec.format = PA_SAMPLE_S16LE;
  else if (config.format == SampleFormat::F32)
    spec.format = PA_SAMPLE_FLOAT32LE;
  else
    return base::Err(std::string(kStreamConfigNotSupported));
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
    return base::Err(std::string(kStreamConfigNotSupported));
  auto stream = std::make_unique<Stream>(conn, std::move(callbacks), config.format);
  std::optional<std::string> error;
  {
    LoopLock l(conn->loop());
    error = stream->connect(device, spec);
  }
  if (error) return base::Err(std::move(*error));  // the stream is closed outside the lock
  return std::unique_ptr<Interface>(std::move(stream));
}

class PulseDevice final : public OutputDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, std::string sink) : conn_(std::move(conn)), sink_(std::move(sink)) {}

  base::Result<std::string> name() const override { return sink_; }

  base::Result<StreamConfig> default_output_config() const override {
    LoopLock l(conn_->loop());
    bool found = false;
    bool ok = finish_operation(conn_->loop(), pa_context_get_sink_info_by_name(
                                                  conn_->context(), sink_.c_str(),
                                                  [](pa_context*, const pa_sink_info* info, int eol, void* found) {
                                                    if (eol == 0 && info) *static_cast<bool*>(found) = true;
                                                  },
                                                  &found));
    if (!found) {
      int err = pa_context_errno(conn_->context());
      if (!ok && err != PA_ERR_NOENTITY) return base::Err(error_text(err));
      return base::Err(std::string(kDeviceNotAvailable));
    }
    // The monitor is read in this format whatever the sink runs at; the server converts.
    return StreamConfig{kLoopbackRate, kLoopbackChannels, SampleFormat::I16};
  }

  base::Result<std::unique_ptr<InputStream>> build_loopback_stream(const StreamConfig& config,
                                                                   InputCallbacks callbacks) override {
    return open_stream<PulseStream, InputStream>(conn_, std::move(callbacks), config, sink_ + ".monitor");
  }

  // The server converts any rate and format, so the sink's channel count is listed at every
  // rate for the two formats it takes natively.
  base::Result<std::vector<SupportedOutputConfig>> supported_output_configs() const override {
    LoopLock l(conn_->loop());
    int channels = -1;
    bool ok = finish_operation(conn_->loop(), pa_context_get_sink_info_by_name(
                                                  conn_->context(), sink_.c_str(),
                                                  [](pa_context*, const pa_sink_info* info, int eol, void* ch) {
                                                    if (eol == 0 && info)
                                                      *static_cast<int*>(ch) = info->channel_map.channels;
                                                  },
                                                  &channels));
    if (channels < 0) {
      int err = pa_context_errno(conn_->context());
      if (!ok && err != PA_ERR_NOENTITY) return base::Err(error_text(err));
      return base::Err(std::string(kDeviceNotAvailable));
    }
    auto ch = static_cast<std::uint16_t>(channels);
    return std::vector<SupportedOutputConfig>{{ch, 1, PA_RATE_MAX, SampleFormat::I16},
                                              {ch, 1, PA_RATE_MAX, SampleFormat::F32}};
  }

  base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                  OutputCallbacks callbacks) override {
    return open_stream<PulsePlayback, OutputStream>(conn_, std::move(callbacks), config, sink_);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string sink_;
};

class PulseHost final : public AudioHost {
 public:
  std::unique_ptr<OutputDevice> default_output_device() override {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard g(mu_);
      if (!conn_ || !conn_->alive()) {
        conn_.reset();
        conn_ = Connection::open();
      }
      conn = conn_;
    }
    if (!conn) return nullptr;
    auto sink = conn->default_sink();
    if (!sink) return nullptr;
    return std::make_unique<PulseDevice>(std::move(conn), std::move(*sink));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<AudioHost> pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace platform::audio
