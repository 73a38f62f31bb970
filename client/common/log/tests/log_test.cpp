#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/utc.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using logging::Filter;
using logging::Level;

using test_support::utc;

namespace {

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

int formatted = 0;
struct Counted {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(Counted, format_context& ctx) const {
    ++formatted;
    return fmt::formatter<int>::format(formatted, ctx);
  }
};

TEST(LogFilter, DirectiveTable) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool pass;
  };
  const Case cases[] = {
      {"velmora_host::streaming=debug,info", Level::Debug, "velmora_host::streaming::x", true},
      {"velmora_host::streaming=debug,info", Level::Debug, "velmora_host::streaming", true},
      {"velmora_host::streaming=debug,info", Level::Trace, "velmora_host::streaming", false},
      {"velmora_host::streaming=debug,info", Level::Debug, "velmora_host::signaling", false},
      {"velmora_host::streaming=debug,info", Level::Info, "velmora_host::signaling", true},
      // Prefixes match only on "::" boundaries.
      {"velmora_host::stream=debug,info", Level::Debug, "velmora_host::streaming", false},
      {"velmora_host::stream=debug,info", Level::Debug, "velmora_host::stream::rtp", true},
      {"velmora_host::stream=debug,info", Level::Debug, "velmora_host::stream:x", false},
      // The most specific directive wins, whatever the order.
      {"velmora_host::streaming=warn,velmora_host=trace", Level::Info, "velmora_host::streaming::rtp", false},
      {"velmora_host=trace,velmora_host::streaming=warn", Level::Trace, "velmora_host::vdd", true},
      {"velmora_host::streaming=off,info", Level::Error, "velmora_host::streaming", false},
      // No default: targets without a directive pass nothing.
      {"velmora_host=debug", Level::Error, "velmora_capture", false},
      {"velmora_host=debug", Level::Debug, "velmora_host", true},
      // The host's default passes INFO and above everywhere.
      {"velmora_service=info,info", Level::Info, "velmora_host::vdd", true},
      {"velmora_service=info,info", Level::Debug, "velmora_host::vdd", false},
      // Case, numbers, blanks and empty directives.
      {" Velmora_Host = DEBUG , warn ,", Level::Debug, "Velmora_Host", true},
      {"velmora_host=4", Level::Debug, "velmora_host", true},
      {"velmora_host=3", Level::Debug, "velmora_host", false},
      // A later directive of the same target replaces the earlier one.
      {"a=trace,a=error", Level::Warn, "a", false},
      {"", Level::Error, "a", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.ok()) << c.filter << ": " << f.error();
    EXPECT_EQ(f->enabled(c.level, c.target), c.pass) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesAreRejected) {
  for (const char* bad : {"loud", "velmora_host=loud", "=debug", "velmora_host=", "a b=info", "a[span]=debug",
                          "a=debug=info", "info,velmora_host=6"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
  }
}

TEST(LogFilter, EnvironmentOrDefault) {
  const char* fallback = "velmora_service=info,info";
  {
    ScopedEnv v(logging::kFilterEnv, std::nullopt);
    auto f = Filter::from_env_or(fallback);
    EXPECT_TRUE(f.enabled(Level::Info, "velmora_host::vdd"));
    EXPECT_FALSE(f.enabled(Level::Debug, "velmora_host::vdd"));
  }
  for (const char* invalid : {"velmora_host=chatty", "", "   "}) {
    ScopedEnv v(logging::kFilterEnv, invalid);
    EXPECT_FALSE(Filter::from_env().ok()) << invalid;
    auto f = Filter::from_env_or(fallback);
    EXPECT_TRUE(f.enabled(Level::Info, "velmora_host::vdd")) << invalid;
    EXPECT_FALSE(f.enabled(Level::Debug, "velmora_host::vdd")) << invalid;
  }
  {
    ScopedEnv v(logging::kFilterEnv, "velmora_host::vdd=trace");
    auto f = Filter::from_env_or(fallback);
    EXPECT_TRUE(f.enabled(Level::Trace, "velmora_host::vdd"));
    EXPECT_FALSE(f.enabled(Level::Error, "velmora_host::signaling"));
    EXPECT_EQ(f.max_level(), Level::Trace);
  }
}

TEST(LogPipeline, MacrosFormatOnlyWhatPasses) {
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 15, 8, 30, 0) + microseconds(123456));
  logging::ScopedCapture cap("velmora_host=debug,warn");
  formatted = 0;
  VLOG_TRACE("velmora_host", "never formatted {}", Counted{});
  VLOG_DEBUG("velmora_host", "formatted {}", Counted{});
  cap.sink().clear();
  VLOG_DEBUG("velmora_host::streaming", "viewer {} joined", 7);
  VLOG_TRACE("velmora_host::streaming", "dropped {}", 1);
  VLOG_INFO("velmora_capture", "dropped too");
  VLOG_ERROR("velmora_capture", "failed: {}", "boom");
  VLOG_WARN("velmora_host", "a\tb");
  EXPECT_FALSE(logging::enabled(Level::Trace, "velmora_host"));
  EXPECT_EQ(formatted, 1);
  std::vector<std::string> want = {
      "2026-12-15T08:30:00.123456Z DEBUG velmora_host::streaming: viewer 7 joined",
      "2026-12-15T08:30:00.123456Z ERROR velmora_capture: failed: boom",
      "2026-12-15T08:30:00.123456Z  WARN velmora_host: a\tb",
  };
  EXPECT_EQ(cap.lines(), want);
  EXPECT_EQ(cap.short_lines()[0], "DEBUG velmora_host::streaming: viewer 7 joined");
}

TEST(LogPipeline, OutsideTextCannotForgeLinesOrDriveTheTerminal) {
  auto f = logging::make_formatter(false);
  auto line = [&](std::string_view payload) {
    spdlog::details::log_msg msg(utc(2026, 12, 15, 0, 0, 1), {}, "velmora_host", spdlog::level::warn,
                                 spdlog::string_view_t(payload.data(), payload.size()));
    spdlog::memory_buf_t buf;
    f->format(msg, buf);
    std::string out(buf.data(), buf.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    return out.substr(std::string("2026-12-15T00:00:01.000000Z  WARN velmora_host: ").size());
  };
  struct C {
    std::string in, out;
  };
  const C cases[] = {
      {"name\n2026-12-15T00:00:02.000000Z ERROR velmora_host: forged",
       "name\\n2026-12-15T00:00:02.000000Z ERROR velmora_host: forged\n"},
      {"a\r\nb", "a\\r\\nb\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte\n"},
      {"del\x7f", "del\\x7f\n"},
      {"csi\xC2\x9b"
       "31m",
       "csi\\u{9b}31m\n"},
      {"tab\tand \xC3\xA9 stay", "tab\tand \xC3\xA9 stay\n"},
  };
  for (const C& c : cases) EXPECT_EQ(line(c.in), c.out);
  // A huge message is cut, and says how long it was.
  std::string cut = line(std::string(1u << 20, 'x'));
  EXPECT_LT(cut.size(), 17u * 1024);
  EXPECT_NE(cut.find("... (1048576 bytes)\n"), std::string::npos);
}

TEST(LogPipeline, ColourLayout) {
  auto f = logging::make_formatter(true);
  spdlog::details::log_msg msg(utc(2026, 12, 15, 0, 0, 1), {}, "velmora_host::vdd", spdlog::level::info, "hello");
  spdlog::memory_buf_t buf;
  f->format(msg, buf);
  EXPECT_EQ(std::string(buf.data(), buf.size()),
            "\x1b[2m2026-12-15T00:00:01.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mvelmora_host::vdd\x1b[0m\x1b[2m:\x1b[0m hello\n");
}

TEST(LogDailyFile, SwitchesAtUtcMidnightUnderPausedClock) {
  TempDir dir;
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 15, 23, 59, 59));
  auto sink = logging::DailyFileSink::open(dir.path, "velmora-host.log");
  ASSERT_TRUE(sink.ok()) << sink.error();
  logging::ScopedPipeline pipe(Filter::parse("info").value(), {*sink});

  VLOG_INFO("velmora_host", "before midnight");
  paused.advance(milliseconds(999));
  VLOG_WARN("velmora_host", "last of the day");
  paused.advance(milliseconds(1));
  // Nothing logged yet on the new day: the old file stays current until the first event.
  EXPECT_EQ((*sink)->current_path(), dir.path / "velmora-host.log.2026-12-15");
  VLOG_INFO("velmora_host::vdd", "after midnight");
  paused.advance(seconds(1));
  VLOG_INFO("velmora_host", "again");

  EXPECT_EQ(read_file(dir.path / "velmora-host.log.2026-12-15"),
            "2026-12-15T23:59:59.000000Z  INFO velmora_host: before midnight\n"
            "2026-12-15T23:59:59.999000Z  WARN velmora_host: last of the day\n");
  EXPECT_EQ(read_file(dir.path / "velmora-host.log.2026-12-16"),
            "2026-12-16T00:00:00.000000Z  INFO velmora_host::vdd: after midnight\n"
            "2026-12-16T00:00:01.000000Z  INFO velmora_host: again\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 2);
}

TEST(LogDailyFile, AppendsToAnExistingFileNeverFollowsLinksAndNeedsTheFolder) {
  TempDir dir;
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 14, 12, 0, 0));
  {
    std::ofstream(dir.path / "svc.log.2026-12-14") << "earlier\n";
    auto sink = logging::DailyFileSink::open(dir.path, "svc.log");
    ASSERT_TRUE(sink.ok());
    logging::ScopedPipeline pipe(Filter::parse("info").value(), {*sink});
    VLOG_INFO("velmora_host", "later");
  }
  EXPECT_EQ(read_file(dir.path / "svc.log.2026-12-14"),
            "earlier\n2026-12-14T12:00:00.000000Z  INFO velmora_host: later\n");

  // A link at the day's name is replaced by a file of our own, never followed.
  fs::create_symlink(dir.path / "victim", dir.path / "link.log.2026-12-14");
  auto linked = logging::DailyFileSink::open(dir.path, "link.log");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_FALSE(fs::exists(dir.path / "victim"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path / "link.log.2026-12-14")));

  auto missing = logging::DailyFileSink::open(dir.path / "no" / "such", "x.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

namespace {

// Runs `f` aside; if it is still waiting after a few seconds (on a FIFO at `fifo`), frees it by
// opening the other end and fails the test instead of hanging it.
template <class F>
auto within_seconds(const fs::path& fifo, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on " << fifo;
    for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
      int fd = ::open(fifo.c_str(), flags);
      if (fd >= 0) {
        done.wait();
        ::close(fd);
        break;
      }
    }
  }
  return done.get();
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace

TEST(LogDailyFile, WhatIsNotOurOwnFileAtTheDaysNameIsReplaced) {
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 14, 12, 0, 0));
  const std::string day = ".2026-12-14";
  const std::string line = "2026-12-14T12:00:00.000000Z  INFO velmora_host: ours\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& dir)> plant;
  };
  int reader = -1;
  std::vector<Case> cases = {
      {"a FIFO nobody reads", [](const fs::path& n, const fs::path&) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); }},
      {"a FIFO someone reads",
       [&](const fs::path& n, const fs::path&) {
         ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0);
         reader = ::open(n.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       }},
      {"a file with another name too",
       [](const fs::path& n, const fs::path& d) {
         std::ofstream(d / "elsewhere") << "not a log\n";
         fs::create_hard_link(d / "elsewhere", n);
       }},
      {"a file of another user",
       [](const fs::path& n, const fs::path&) {
         std::ofstream(n) << "theirs\n";
         ASSERT_EQ(::chown(n.c_str(), 65534, 65534), 0);
       }},
      {"a file of ours the group may write",
       [](const fs::path& n, const fs::path&) {
         std::ofstream(n) << "theirs\n";
         ASSERT_EQ(::chmod(n.c_str(), 0664), 0);
       }},
      {"a file of ours others may write",
       [](const fs::path& n, const fs::path&) {
         std::ofstream(n) << "theirs\n";
         ASSERT_EQ(::chmod(n.c_str(), 0646), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a file of another user" && ::geteuid() != 0) continue;  // needs root to chown
    TempDir dir;
    const auto name = dir.path / ("svc.log" + day);
    c.plant(name, dir.path);
    if (testing::Test::HasFatalFailure()) return;
    auto sink = within_seconds(name, [&] { return logging::DailyFileSink::open(dir.path, "svc.log"); });
    ASSERT_TRUE(sink.ok()) << sink.error();
    {
      logging::ScopedPipeline pipe(Filter::parse("info").value(), {*sink});
      VLOG_INFO("velmora_host", "ours");
    }
    auto st = stat_of(name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(read_file(name), line);
    if (fs::exists(dir.path / "elsewhere")) {
      EXPECT_EQ(read_file(dir.path / "elsewhere"), "not a log\n");
    }
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing went into the pipe
      ::close(reader);
      reader = -1;
    }
  }
}

TEST(LogDailyFile, ANameThatCannotBeReplacedIsAnErrorAtOnce) {
  TempDir dir;
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 14, 12, 0, 0));
  const auto name = dir.path / "svc.log.2026-12-14";
  fs::create_directory(name);
  auto sink = logging::DailyFileSink::open(dir.path, "svc.log");
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "unlink " + name.string() + ": Is a directory (os error 21)");
}

TEST(LogDailyFile, MidnightSwitchNeverWaitsOnAFifoAndKeepsTheOldFileOnFailure) {
  TempDir dir;
  base::PausedClock paused;
  base::Clock::set_system(utc(2026, 12, 15, 23, 59, 59));
  auto sink = logging::DailyFileSink::open(dir.path, "velmora-host.log");
  ASSERT_TRUE(sink.ok()) << sink.error();
  logging::ScopedPipeline pipe(Filter::parse("info").value(), {*sink});
  const auto today = dir.path / "velmora-host.log.2026-12-15";
  const auto tomorrow = dir.path / "velmora-host.log.2026-12-16";
  const auto after = dir.path / "velmora-host.log.2026-12-17";
  ASSERT_EQ(::mkfifo(tomorrow.c_str(), 0666), 0);
  fs::create_directory(after);

  VLOG_INFO("velmora_host", "before midnight");
  paused.advance(seconds(1));
  within_seconds(tomorrow, [] { VLOG_INFO("velmora_host", "after midnight"); });
  EXPECT_EQ((*sink)->current_path(), tomorrow);
  EXPECT_TRUE(S_ISREG(stat_of(tomorrow).st_mode));
  EXPECT_EQ(read_file(tomorrow), "2026-12-16T00:00:00.000000Z  INFO velmora_host: after midnight\n");

  // The next day's name cannot be taken: the lines stay in the current file until it can.
  paused.advance(hours(24));
  VLOG_INFO("velmora_host", "kept in the old file");
  EXPECT_EQ((*sink)->current_path(), tomorrow);
  fs::remove(after);
  paused.advance(seconds(30));
  VLOG_INFO("velmora_host", "not retried yet");
  paused.advance(seconds(30));
  VLOG_INFO("velmora_host", "switched");
  EXPECT_EQ((*sink)->current_path(), after);
  EXPECT_EQ(read_file(tomorrow),
            "2026-12-16T00:00:00.000000Z  INFO velmora_host: after midnight\n"
            "2026-12-17T00:00:00.000000Z  INFO velmora_host: kept in the old file\n"
            "2026-12-17T00:00:30.000000Z  INFO velmora_host: not retried yet\n");
  EXPECT_EQ(read_file(after), "2026-12-17T00:01:00.000000Z  INFO velmora_host: switched\n");
  EXPECT_EQ(read_file(today), "2026-12-15T23:59:59.000000Z  INFO velmora_host: before midnight\n");
}

TEST(LogPipeline, ConcurrentLoggersNeverInterleaveLines) {
  TempDir dir;
  auto sink = logging::DailyFileSink::open(dir.path, "mt.log");
  ASSERT_TRUE(sink.ok());
  logging::ScopedPipeline pipe(Filter::parse("velmora_host=debug").value(), {*sink});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        VLOG_DEBUG("velmora_host::streaming", "thread {} line {} {}", t, i, std::string(100, 'x'));
        // Replacing the filter while others log must be safe.
        if (t == 0 && i % 100 == 0) logging::set_filter(Filter::parse("velmora_host=debug").value());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in((*sink)->current_path());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_NE(line.find(" DEBUG velmora_host::streaming: thread "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, 'x'));
  }
  EXPECT_EQ(count, 2000);
}

TEST(LogPipeline, InstallOnlyOnce) {
  auto cap = std::make_shared<logging::CaptureSink>();
  ASSERT_TRUE(logging::install(Filter::parse("info").value(), {cap}).ok());
  EXPECT_TRUE(logging::installed());
  EXPECT_FALSE(logging::install(Filter::parse("trace").value(), {}).ok());
  VLOG_INFO("velmora_host", "kept");
  VLOG_DEBUG("velmora_host", "filtered");
  EXPECT_EQ(cap->short_lines(), std::vector<std::string>{"INFO velmora_host: kept"});
}
