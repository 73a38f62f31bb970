// The capture helper's logging: its file lines and filter, the UTC day files, the JSON mirror and
// the log socket as a reader sees it.

#include "capture_helper/helper_log.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "capture_helper/capture_loop.h"
#include "capture_helper/log_record.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/utc.h"

extern "C" {
#include <libavutil/log.h>
}

namespace capture_helper {
using test_support::utc;

namespace {

namespace fs = std::filesystem;
namespace ls = platform::local_socket;
using namespace std::chrono;
using test_support::command_output;
using test_support::eventually;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// The helper's environment in a temp folder: ProgramData, the runtime folder, the filter and
// VELMORA_TRANSLOG as each test sets them.
struct HelperEnv {
  TempDir tmp{"velmora-capture-log"};
  ScopedEnv pd{"ProgramData", tmp.path.string()};
  ScopedEnv rd{"VELMORA_RUNTIME_DIR", (tmp.path / "run").string()};
  fs::path logs = tmp.path / "VelmoraRemote" / "logs";
  HelperEnv() { fs::create_directory(tmp.path / "run"); }
};

void log_sample() {
  VLOG_INFO(kTarget, "Velmora Capture Helper starting...");
  VLOG_DEBUG(kTarget, "debug line");
  VLOG_WARN("velmora_host::encoder", "encoder warning");
  VLOG_DEBUG("velmora_host::encoder", "encoder debug");
  VLOG_ERROR("velmora_host::gdi_capture", "gdi error");
  VLOG_INFO("velmora_host::gpu_pipeline", "pipeline info");
}

TEST(HelperLogFile, LineFormatIsExactAndTheModulesShowUnderThisProgram) {
  for (std::optional<std::string> no_color :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("1")}) {
    HelperEnv env;
    ScopedEnv nc("NO_COLOR", no_color);
    ScopedEnv filter(logging::kFilterEnv, std::nullopt);
    base::PausedClock paused;
    base::Clock::set_system(utc(2026, 12, 15, 8, 30, 0) + microseconds(123456));
    auto built = build_helper_logging();
    ASSERT_TRUE(built.file);
    {
      logging::ScopedPipeline pipe(std::move(built.filter), built.sinks);
      log_sample();
      VLOG_INFO(kTarget, "quote \" tab\there");
    }
    EXPECT_EQ(read_file(env.logs / "velmora-capture.log.2026-12-15"),
              "2026-12-15T08:30:00.123456Z  INFO velmora_capture: Velmora Capture Helper starting...\n"
              "2026-12-15T08:30:00.123456Z  WARN velmora_capture::encoder: encoder warning\n"
              "2026-12-15T08:30:00.123456Z ERROR velmora_capture::gdi_capture: gdi error\n"
              "2026-12-15T08:30:00.123456Z  INFO velmora_capture::gpu_pipeline: pipeline info\n"
              "2026-12-15T08:30:00.123456Z  INFO velmora_capture: quote \" tab\there\n");
    EXPECT_FALSE(built.receiver);
  }
}

TEST(HelperLogFile, FilterRules) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;  // messages in the file
  };
  const std::vector<std::string> info = {"Velmora Capture Helper starting...", "encoder warning", "gdi error",
                                         "pipeline info"};
  const Case cases[] = {
      {std::nullopt, info},
      {"debug",
       {"Velmora Capture Helper starting...", "debug line", "encoder warning", "encoder debug", "gdi error",
        "pipeline info"}},
      {"info,velmora_capture=loud", info},  // one bad directive: as if unset
      {"verbose", info},
      {std::string("\xff\xfe"), info},  // not text
      {"", {}},                         // set but empty: nothing at all
      {"warn", {"encoder warning", "gdi error"}},
      // Targets as the file names them reach the compiled-in modules.
      {"info,velmora_capture::encoder=debug",
       {"Velmora Capture Helper starting...", "encoder warning", "encoder debug", "gdi error", "pipeline info"}},
      {"error,velmora_capture=debug",
       {"Velmora Capture Helper starting...", "debug line", "encoder warning", "encoder debug", "gdi error",
        "pipeline info"}},
  };
  for (const auto& c : cases) {
    HelperEnv env;
    ScopedEnv filter(logging::kFilterEnv, c.value);
    auto built = build_helper_logging();
    ASSERT_TRUE(built.file);
    {
      logging::ScopedPipeline pipe(std::move(built.filter), built.sinks);
      log_sample();
    }
    const fs::path file = built.file->current_path();
    ASSERT_TRUE(fs::exists(file)) << "the day's file is made even when nothing passes";
    std::vector<std::string> got;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) got.push_back(line.substr(line.find(": ") + 2));
    EXPECT_EQ(got, c.want) << (c.value ? *c.value : "(unset)");
  }
}

TEST(HelperLogFile, DaysAreUtcDaysUnderThePausedClock) {
  HelperEnv env;
  ScopedEnv tz("TZ", std::string("America/St_Johns"));  // UTC-3:30: local midnight is elsewhere
  ::tzset();
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 15, 23, 59, 59) + milliseconds(999));
  {
    // A second start on the same day appends to the same file.
    auto earlier = build_helper_logging();
    logging::ScopedPipeline pipe(std::move(earlier.filter), earlier.sinks);
    VLOG_INFO(kTarget, "first run");
  }
  auto built = build_helper_logging();
  {
    logging::ScopedPipeline pipe(std::move(built.filter), built.sinks);
    VLOG_INFO(kTarget, "last of the day");
    paused.advance(milliseconds(1));
    VLOG_INFO(kTarget, "first of the next");
  }
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(read_file(env.logs / "velmora-capture.log.2026-12-15"),
            "2026-12-15T23:59:59.999000Z  INFO velmora_capture: first run\n"
            "2026-12-15T23:59:59.999000Z  INFO velmora_capture: last of the day\n");
  EXPECT_EQ(read_file(env.logs / "velmora-capture.log.2026-12-16"),
            "2026-12-16T00:00:00.000000Z  INFO velmora_capture: first of the next\n");
}

TEST(HelperLogFile, FfmpegLinesJoinTheLogUnderTheSameFilter) {
  logging::ScopedCapture cap("info");
  install_library_bridge();
  av_log(nullptr, AV_LOG_WARNING, "part one ");
  av_log(nullptr, AV_LOG_WARNING, "and two %d\n", 2);
  av_log(nullptr, AV_LOG_DEBUG, "not passed\n");
  av_log(nullptr, AV_LOG_INFO, "two\nlines\n");
  av_log(nullptr, AV_LOG_FATAL, "fatal\n");
  av_log_set_callback(av_log_default_callback);
  EXPECT_EQ(cap.short_lines(), (std::vector<std::string>{"WARN ffmpeg: part one and two 2", "INFO ffmpeg: two",
                                                         "INFO ffmpeg: lines", "ERROR ffmpeg: fatal"}));
}

TEST(HelperLogPipe, TranslogValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{"true", true},   {"TRUE", true}, {"True", true}, {"tRuE", true}, {" true", false},
                        {"true ", false}, {"1", false},   {"yes", false}, {"", false},    {std::nullopt, false}};
  for (const auto& c : cases) {
    HelperEnv env;
    ScopedEnv t(kTranslogEnv, c.value);
    EXPECT_EQ(translog_enabled(c.value ? c.value->c_str() : nullptr), c.on);
    auto built = build_helper_logging();
    EXPECT_EQ(built.receiver.has_value(), c.on) << (c.value ? *c.value : "(unset)");
    EXPECT_EQ(static_cast<bool>(built.sender), c.on);
    EXPECT_EQ(built.sinks.size(), c.on ? 2u : 1u);
  }
}

TEST(HelperLogPipe, ChannelKeepsOrderAndFailsOnceTheReceiverIsGone) {
  auto ch = std::make_shared<LogChannel>();
  LogReceiver rx(ch);
  std::string line;
  EXPECT_EQ(rx.receive(line, milliseconds(20)), LogChannel::Received::timed_out);
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) ch->send("a" + std::to_string(i));
  });
  for (int i = 0; i < 1000; ++i) ch->send("b" + std::to_string(i));
  a.join();
  int next_a = 0, next_b = 0;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(rx.receive(line, milliseconds(100)), LogChannel::Received::line);
    if (line[0] == 'a')
      EXPECT_EQ(line, "a" + std::to_string(next_a++));
    else
      EXPECT_EQ(line, "b" + std::to_string(next_b++));
  }
  rx.release();
  EXPECT_FALSE(ch->send("late"));
}

TEST(HelperLogPipe, ChannelWithNoReaderKeepsTheNewestLinesUpToItsCapacity) {
  auto ch = std::make_shared<LogChannel>(3);
  LogReceiver rx(ch);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch->send(std::to_string(i)));
  std::string line;
  std::vector<std::string> got;
  while (rx.receive(line, milliseconds(10)) == LogChannel::Received::line) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"2", "3", "4"}));
}

// One record off the log socket: the header type both ends share, then the text.
std::optional<std::string> read_record(ls::Connection& c, milliseconds limit = milliseconds(5000)) {
  std::array<std::uint8_t, kLogHeaderSize> h{};
  if (!c.read_exact(h, {.timeout = limit})) return std::nullopt;
  const LogRecordHeader header = decode_log_header(h);
  if (header.magic != kLogMagic) return std::nullopt;
  std::string text(header.length, '\0');
  if (!c.read_exact({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, {.timeout = limit}))
    return std::nullopt;
  return text;
}

std::string message_of(const std::string& json) {
  const auto from = json.find("\"message\":\"") + 11;
  return json.substr(from, json.find("\",\"target\":") - from);
}

// The log socket's thread on a test logging pipeline, as main runs it.
struct PipeRun {
  HelperEnv env;
  ScopedEnv translog{kTranslogEnv, std::string("TRUE")};
  ScopedEnv filter;
  HelperLogging built;
  std::optional<logging::ScopedPipeline> pipe;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ls::Canceller> cancel = ls::Canceller::create().value();
  std::thread thread;
  fs::path path = platform::runtime_path("VelmoraLog-0123456789abcdef0123456789abcdef");

  explicit PipeRun(std::optional<std::string> level = std::nullopt) : filter(logging::kFilterEnv, std::move(level)) {
    built = build_helper_logging();
    pipe.emplace(std::move(built.filter), built.sinks);
  }
  void start() {
    thread =
        std::thread(run_log_pipe_server, std::move(*built.receiver), path.filename().string(), running, cancel.get());
  }
  // Stops the thread; how long it took.
  milliseconds stop() {
    const auto t0 = steady_clock::now();
    running->store(false);
    cancel->cancel();
    if (thread.joinable()) thread.join();
    return duration_cast<milliseconds>(steady_clock::now() - t0);
  }
  ~PipeRun() { stop(); }
  ls::Connection connect() {
    ls::Connection c;
    EXPECT_TRUE(eventually([&] {
      auto r = ls::connect(path, ls::Kind::stream);
      if (r) c = std::move(*r);
      return r.ok();
    }));
    return c;
  }
  std::vector<std::string> read_until(ls::Connection& c, std::string_view last) {
    std::vector<std::string> got;
    while (auto r = read_record(c)) {
      got.push_back(*r);
      if (message_of(*r) == last) break;
    }
    return got;
  }
};

constexpr std::string_view kConnected = "[LOG_PIPE] Service connected to log pipe!";

TEST(HelperLogPipe, FirstReaderGetsTheQueuedStartUpLinesInOrderThenTheConnectedLine) {
  PipeRun run;
  const std::string bar(40, '=');
  VLOG_INFO(kTarget, "{}", bar);
  VLOG_INFO(kTarget, "Velmora Capture Helper starting...");
  VLOG_DEBUG(kTarget, "not passed by the filter");
  VLOG_INFO("velmora_host::gpu_pipeline", "quote \" newline \n na\xC3\xAFve");
  VLOG_INFO(kTarget, "{}", bar);
  run.start();
  auto c = run.connect();
  auto got = run.read_until(c, kConnected);
  // One client at a time.
  EXPECT_FALSE(ls::connect(run.path, ls::Kind::stream).ok());
  std::vector<std::string> messages;
  for (const auto& j : got) messages.push_back(message_of(j));
  const std::vector<std::string> want = {bar,
                                         "Velmora Capture Helper starting...",
                                         "quote \\\" newline \\n na\xC3\xAFve",
                                         bar,
                                         "[LOG_PIPE] Log pipe server starting...",
                                         "[LOG_PIPE] Waiting for service connection on " + run.path.string() + "...",
                                         std::string(kConnected)};
  EXPECT_EQ(messages, want);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_NE(got[2].find("\"target\":\"velmora_capture::gpu_pipeline\""), std::string::npos) << got[2];

  // Lines logged now follow at once.
  VLOG_WARN(kTarget, "after connecting");
  auto after = read_record(c);
  ASSERT_TRUE(after);
  got.push_back(*after);
  EXPECT_TRUE(
      after->starts_with("{\"level\":\"WARN\",\"message\":\"after connecting\",\"target\":\"velmora_capture\","
                         "\"timestamp\":\""))
      << *after;

  // jq reads every line, with the four keys in order.
  const fs::path lines = run.env.tmp.path / "lines.json";
  {
    std::ofstream out(lines, std::ios::binary);
    for (const auto& j : got) out << j << '\n';
  }
  EXPECT_EQ(command_output("jq -c keys_unsorted '" + lines.string() + "' | sort | uniq -c | awk '{print $1, $2}'"),
            std::to_string(got.size()) + " [\"level\",\"message\",\"target\",\"timestamp\"]\n");
  EXPECT_EQ(command_output("jq -r .message '" + lines.string() + "' | tail -n 1"), "after connecting\n");

  // Stopping with a reader connected is quick; the exit line goes to the file, not the socket.
  EXPECT_LT(run.stop(), milliseconds(500));
  EXPECT_FALSE(read_record(c, milliseconds(500)));
  EXPECT_NE(
      read_file(run.built.file->current_path()).find("INFO velmora_capture: [LOG_PIPE] Log pipe server exiting\n"),
      std::string::npos);
}

TEST(HelperLogPipe, RecordIsTheHeaderThenTheTextBytes) {
  PipeRun run;
  run.start();
  auto c = run.connect();
  (void)run.read_until(c, kConnected);
  VLOG_INFO(kTarget, "x");
  std::array<std::uint8_t, 512> buf{};
  std::size_t n = 0;
  ASSERT_TRUE(eventually([&] {
    auto r = c.read_some(std::span(buf).subspan(n), {.timeout = milliseconds(100)});
    if (r) n += *r;
    return n >= kLogHeaderSize && n >= kLogHeaderSize + buf[4];
  }));
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4),
            (std::vector<std::uint8_t>{0x53, 0x47, 0x4F, 0x4C}));
  const std::string text(reinterpret_cast<const char*>(buf.data()) + kLogHeaderSize, n - kLogHeaderSize);
  EXPECT_EQ(text.size(), static_cast<std::size_t>(buf[4] | buf[5] << 8));
  EXPECT_TRUE(text.starts_with("{\"level\":\"INFO\",\"message\":\"x\",")) << text;
  EXPECT_TRUE(text.ends_with("\"}")) << text;
}

TEST(HelperLogPipe, ALostReaderCostsOneLineAndTheNextReaderGetsWhatWaited) {
  PipeRun run("debug");
  run.start();
  {
    auto a = run.connect();
    (void)run.read_until(a, kConnected);
  }  // the reader goes away while nothing is pending
  VLOG_INFO(kTarget, "lost with the reader");
  // The failed write sends the thread back to listening; the socket file stays, so the sign is
  // the second waiting line in the file log.
  const std::string waiting = "[LOG_PIPE] Waiting for service connection on ";
  ASSERT_TRUE(eventually([&] {
    const std::string text = read_file(run.built.file->current_path());
    const auto first = text.find(waiting);
    return first != std::string::npos && text.find(waiting, first + 1) != std::string::npos;
  }));
  VLOG_INFO(kTarget, "waited for the next reader");
  auto b = run.connect();
  std::vector<std::string> messages;
  for (const auto& j : run.read_until(b, kConnected)) messages.push_back(message_of(j));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"[LOG_PIPE] Failed to write header, reconnecting...",
                                      "[LOG_PIPE] Waiting for service connection on " + run.path.string() + "...",
                                      "waited for the next reader", std::string(kConnected)}));
}

TEST(HelperLogPipe, AReaderThatDoesNotReadCannotHoldUpTheEnd) {
  PipeRun run;
  run.start();
  auto c = run.connect();
  (void)run.read_until(c, kConnected);
  const std::string big(4000, 'z');
  for (int i = 0; i < 2000; ++i) VLOG_INFO(kTarget, "{}", big);  // far more than the socket holds
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_LT(run.stop(), milliseconds(500));
}

TEST(HelperLogPipe, WaitingForAReaderEndsWithTheCanceller) {
  PipeRun run;
  run.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(run.path); }));
  EXPECT_LT(run.stop(), milliseconds(500));
  EXPECT_FALSE(fs::exists(run.path));
}

}  // namespace
}  // namespace capture_helper
