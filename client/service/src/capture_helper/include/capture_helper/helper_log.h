#pragma once
// The capture helper's logging: one file a day in the product's logs folder and, when
// VELMORA_TRANSLOG is "true" in any case, every line mirrored as JSON to a root reader of the log
// socket. Lines are queued from the moment logging is set up until the first reader connects.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/setup.h"
#include "platform/local_socket.h"

namespace capture_helper {

inline constexpr const char* kTranslogEnv = "VELMORA_TRANSLOG";
inline constexpr const char* kLogFilePrefix = "velmora-capture.log";

// FIFO of lines from any number of logging threads to the log socket's thread. Nothing reads it
// until a reader connects, perhaps never: past `capacity` lines the oldest are dropped.
class LogChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 20000;
  explicit LogChannel(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  // False once the receiving end is gone; the line is dropped then.
  bool send(std::string line);
  enum class Received { line, timed_out, closed };
  Received receive(std::string& out, std::chrono::milliseconds wait);
  // The receiving end goes away: queued lines are dropped and later sends fail.
  void close_receiver();
  // The sending end goes away (never while the program runs); the receiver sees it closed.
  void close_sender();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  bool receiver_gone_ = false;
  bool sender_gone_ = false;
};

using LogSender = std::shared_ptr<LogChannel>;

// The receiving end: owned by one thread; releasing it closes the channel for senders.
class LogReceiver {
 public:
  explicit LogReceiver(std::shared_ptr<LogChannel> ch) : ch_(std::move(ch)) {}
  LogReceiver(LogReceiver&&) noexcept = default;
  LogReceiver& operator=(LogReceiver&& o) noexcept;
  ~LogReceiver() { release(); }
  LogChannel::Received receive(std::string& out, std::chrono::milliseconds wait) { return ch_->receive(out, wait); }
  void release();

 private:
  std::shared_ptr<LogChannel> ch_;
};

// The process-wide sending end, filled at most once by init_logging and never cleared.
const LogSender& log_sender();

// VELMORA_TRANSLOG's rule: "true" after lower-casing, nothing trimmed; unset is off.
bool translog_enabled(const char* value);

// The filter from SPDLOG_LEVEL when it is valid UTF-8 and every directive parses (an empty value
// passes nothing), else "info".
logging::Filter helper_filter_from_env();

// The sink that turns each event that passed the filter into a JSON line for the log socket,
// after the file has it. Targets are shown as the file shows them (helper_target).
class LogPipeLayer final : public spdlog::sinks::sink {
 public:
  explicit LogPipeLayer(LogSender sender) : sender_(std::move(sender)) {}
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  LogSender sender_;
};

// What the set-up builds, before it is installed process-wide.
struct HelperLogging {
  logging::Filter filter;
  std::vector<logging::SinkPtr> sinks;
  std::shared_ptr<logging::DailyFileSink> file;  // null when no file could be opened
  std::optional<LogReceiver> receiver;           // only with VELMORA_TRANSLOG
  LogSender sender;
};

// Reads SPDLOG_LEVEL, ProgramData and VELMORA_TRANSLOG, makes the logs folder and opens the
// day's file (creating the folder once more when the first open fails). Without a file the
// lines go to standard error.
HelperLogging build_helper_logging();

// The target of lines FFmpeg and its encoders log through av_log.
inline constexpr const char* kLibraryTarget = "ffmpeg";
// Routes av_log into this process's logging, under its filter (init_logging does it).
void install_library_bridge();

// Builds the logging above, fills log_sender() and installs it for the process. Returns the
// receiving end when the log socket is on.
std::optional<LogReceiver> init_logging();

// The log socket's thread: serves `socket_name` in the runtime folder to one root client at a
// time and writes each line as a LogRecordHeader and the text, until `running` clears or
// `cancel` fires. Lines wait in the channel while no client is connected.
void run_log_pipe_server(LogReceiver rx, std::string socket_name, std::shared_ptr<std::atomic<bool>> running,
                         const platform::local_socket::Canceller* cancel);

}  // namespace capture_helper
