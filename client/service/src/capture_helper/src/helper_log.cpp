#include "capture_helper/helper_log.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "capture_helper/capture_loop.h"
#include "capture_helper/control.h"
#include "capture_helper/helper_main.h"
#include "capture_helper/log_record.h"
#include "logging/json_line.h"
#include "logging/log.h"
#include "platform/paths.h"

#include <spdlog/details/log_msg.h>

extern "C" {
#include <libavutil/log.h>
}

namespace capture_helper {

namespace ls = platform::local_socket;
using std::chrono::milliseconds;

// ---- channel

bool LogChannel::send(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    if (lines_.size() >= capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

LogChannel::Received LogChannel::receive(std::string& out, milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return !lines_.empty() || sender_gone_; })) return Received::timed_out;
  if (lines_.empty()) return Received::closed;
  out = std::move(lines_.front());
  lines_.pop_front();
  return Received::line;
}

void LogChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  lines_.clear();
}

void LogChannel::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

LogReceiver& LogReceiver::operator=(LogReceiver&& o) noexcept {
  if (this != &o) {
    release();
    ch_ = std::move(o.ch_);
  }
  return *this;
}

void LogReceiver::release() {
  if (ch_) ch_->close_receiver();
  ch_.reset();
}

namespace {

struct SenderSlot {
  std::once_flag once;
  LogSender sender;
};

SenderSlot& sender_slot() {
  static SenderSlot* s = new SenderSlot;  // never destroyed: threads may log during exit
  return *s;
}

logging::Level level_of(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return logging::Level::Trace;
    case spdlog::level::debug: return logging::Level::Debug;
    case spdlog::level::info: return logging::Level::Info;
    case spdlog::level::warn: return logging::Level::Warn;
    default: return logging::Level::Error;
  }
}

// The capture modules log under the host's names; the helper's file shows them as its own.
class RenamingSink final : public spdlog::sinks::sink {
 public:
  explicit RenamingSink(logging::SinkPtr inner) : inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& msg) override {
    const std::string name = helper_target(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    spdlog::details::log_msg copy = msg;
    copy.logger_name = spdlog::string_view_t(name.data(), name.size());
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& p) override { inner_->set_pattern(p); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

 private:
  logging::SinkPtr inner_;
};

}  // namespace

const LogSender& log_sender() { return sender_slot().sender; }

bool translog_enabled(const char* value) {
  if (value == nullptr) return false;
  std::string v(value);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "true";
}

namespace {

// Directives name targets as the file shows them, but the compiled-in modules log under the
// host's names: "velmora_capture::encoder=debug" must reach velmora_host::encoder, and
// "velmora_capture=..." every module of this program.
std::string host_side_directives(std::string_view text) {
  constexpr std::string_view kOwn = "velmora_capture";
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view directive = rest.substr(0, comma);
    if (!out.empty()) out.push_back(',');
    out.append(directive);
    const auto eq = directive.find('=');
    if (eq != std::string_view::npos) {
      std::string_view target = directive.substr(0, eq);
      while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
      while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
      const std::string_view level = directive.substr(eq + 1);
      if (target == kOwn) {
        out += ",velmora_host=";
        out.append(level);
      } else if (target.starts_with(kOwn) && target.substr(kOwn.size()).starts_with("::")) {
        out += ",velmora_host";
        out.append(target.substr(kOwn.size()));
        out.push_back('=');
        out.append(level);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

logging::Filter helper_filter_from_env() {
  if (const char* v = std::getenv(logging::kFilterEnv); v != nullptr && platform::valid_utf8(v)) {
    // Any malformed directive discards the whole value.
    if (logging::Filter::parse(v)) {
      if (auto f = logging::Filter::parse(host_side_directives(v))) return std::move(f).value();
    }
  }
  return logging::Filter::parse("info").value();
}

void LogPipeLayer::log(const spdlog::details::log_msg& msg) {
  if (!sender_) return;
  const std::string target = helper_target(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  // Our events carry one field, their formatted text.
  const logging::EventField fields[] = {{"message", std::string_view(msg.payload.data(), msg.payload.size())}};
  const std::string message = logging::json_message(fields);
  (void)sender_->send(logging::json_line(level_of(msg.level), target, message, base::Clock::system_now()));
}

HelperLogging build_helper_logging() {
  HelperLogging out;
  out.filter = helper_filter_from_env();
  const auto folder = platform::logs_dir();
  (void)platform::ensure_logs_dir();
  auto file = logging::DailyFileSink::open(folder, kLogFilePrefix);
  if (!file) {
    (void)platform::ensure_logs_dir();
    file = logging::DailyFileSink::open(folder, kLogFilePrefix);
  }
  if (file) {
    out.file = *file;
    out.sinks.push_back(std::make_shared<RenamingSink>(*file));
  } else {
    out.sinks.push_back(logging::stderr_sink(false));
  }
  if (translog_enabled(std::getenv(kTranslogEnv))) {
    auto ch = std::make_shared<LogChannel>();
    out.sender = ch;
    out.receiver.emplace(ch);
    out.sinks.push_back(std::make_shared<LogPipeLayer>(ch));
  }
  return out;
}

// FFmpeg (and the encoders it wraps) log through av_log; their lines join ours under the same
// filter. A line may come in segments, so each thread gathers its segments up to the line feed.
void av_log_bridge(void* avcl, int level, const char* fmt, va_list args) {
  logging::Level l = logging::Level::Trace;
  if (level <= AV_LOG_ERROR)
    l = logging::Level::Error;
  else if (level <= AV_LOG_WARNING)
    l = logging::Level::Warn;
  else if (level <= AV_LOG_INFO)
    l = logging::Level::Info;
  else if (level <= AV_LOG_DEBUG)
    l = logging::Level::Debug;
  if (!logging::enabled(l, kLibraryTarget)) return;
  thread_local logging::LineGather lines;
  thread_local int print_prefix = 1;
  char segment[1024];
  av_log_format_line2(avcl, level, fmt, args, segment, sizeof segment, &print_prefix);
  lines.add(segment, [l](std::string_view line) { logging::write(l, kLibraryTarget, line); });
}

void install_library_bridge() { av_log_set_callback(av_log_bridge); }

std::optional<LogReceiver> init_logging() {
  HelperLogging built = build_helper_logging();
  if (built.sender) {
    auto& slot = sender_slot();
    std::call_once(slot.once, [&] { slot.sender = built.sender; });
  }
  (void)logging::install(std::move(built.filter), std::move(built.sinks));
  install_library_bridge();
  return std::move(built.receiver);
}

// ---- log socket

namespace {

// Writes all of `data`, waiting at most 100 ms at a time for room, so that a reader that does
// not read cannot hold the thread past a cleared running flag or the canceller.
base::Status write_interruptible(ls::Connection& c, std::span<const std::uint8_t> data,
                                 const std::atomic<bool>& running, const ls::Canceller* cancel) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(c.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::last_os_error("send");
    if (!running.load() || (cancel && cancel->cancelled()))
      return base::Err(base::ErrorKind::cancelled, ls::kCancelledText);
    pollfd fds[2] = {{c.fd(), POLLOUT, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    (void)::poll(fds, cancel ? 2 : 1, 100);
  }
  return base::ok();
}

void pause_for(const ls::Canceller* cancel, milliseconds d) {
  if (cancel)
    (void)cancel->sleep_for(d);
  else
    std::this_thread::sleep_for(d);
}

void serve_session(ls::Connection& c, LogReceiver& rx, const std::atomic<bool>& running, const ls::Canceller* cancel) {
  std::string line;
  while (running.load()) {
    const auto got = rx.receive(line, milliseconds(100));
    if (got == LogChannel::Received::timed_out) continue;
    if (got == LogChannel::Received::closed) {
      VLOG_INFO(kTarget, "[LOG_PIPE] Log channel disconnected");
      return;
    }
    const auto header = encode_log_header({kLogMagic, static_cast<std::uint32_t>(line.size())});
    if (!write_interruptible(c, header, running, cancel)) {
      VLOG_DEBUG(kTarget, "[LOG_PIPE] Failed to write header, reconnecting...");
      return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    if (!write_interruptible(c, {bytes, line.size()}, running, cancel)) {
      VLOG_DEBUG(kTarget, "[LOG_PIPE] Failed to write data, reconnecting...");
      return;
    }
  }
}

}  // namespace

void run_log_pipe_server(LogReceiver rx, std::string socket_name, std::shared_ptr<std::atomic<bool>> running,
                         const ls::Canceller* cancel) {
  VLOG_INFO(kTarget, "[LOG_PIPE] Log pipe server starting...");
  const auto path = platform::runtime_path(socket_name);
  std::optional<ls::Server> server;
  while (running->load() && !(cancel && cancel->cancelled())) {
    if (!server || !server->listening()) {
      auto s = ls::Server::listen(path, {.kind = ls::Kind::stream, .mode = 0600, .single_client = true});
      if (!s) {
        VLOG_DEBUG(kTarget, "[LOG_PIPE] Failed to create log pipe: {}", s.error());
        pause_for(cancel, milliseconds(1000));
        continue;
      }
      server = std::move(*s);
    }
    VLOG_INFO(kTarget, "[LOG_PIPE] Waiting for service connection on {}...", path.string());
    auto c = server->accept({.cancel = cancel});
    if (!c) {
      if (!running->load() || (cancel && cancel->cancelled())) break;
      VLOG_DEBUG(kTarget, "[LOG_PIPE] Accept failed: {}", c.error());
      server.reset();
      continue;
    }
    if (!peer_is_root(*c)) {
      VLOG_DEBUG(kTarget, "[LOG_PIPE] Refused a log pipe client that is not root");
      continue;
    }
    VLOG_INFO(kTarget, "[LOG_PIPE] Service connected to log pipe!");
    serve_session(*c, rx, *running, cancel);
    c->close();
  }
  if (server) server->close();
  VLOG_INFO(kTarget, "[LOG_PIPE] Log pipe server exiting");
  rx.release();
}

}  // namespace capture_helper
