// Its own test program: the logging pipeline is installed once per process.
#include "main_host/logging_setup.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "logging/log.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::ScopedEnv;

namespace {

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

}  // namespace

TEST(HostLogging, LogFolderFollowsProgramData) {
  {
    ScopedEnv pd("ProgramData", "/srv/data");
    EXPECT_EQ(main_host::log_dir(), fs::path("/srv/data/VelmoraRemote/logs"));
  }
  {
    ScopedEnv pd("ProgramData", "");
    EXPECT_EQ(main_host::log_dir(), fs::path("VelmoraRemote/logs"));
  }
  {
    ScopedEnv pd("ProgramData", std::nullopt);
    EXPECT_EQ(main_host::log_dir(), fs::path("/var/lib/VelmoraRemote/logs"));
  }
}

TEST(HostLogging, InvalidOrMissingFilterFallsBackToTheDefault) {
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{"velmora_host=loud"},
                                           std::optional<std::string>{"=,="}}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env(logging::kFilterEnv, value);
    auto f = main_host::select_log_filter();
    EXPECT_FALSE(f.enabled(logging::Level::Debug, "velmora_host::vdd"));
    EXPECT_TRUE(f.enabled(logging::Level::Info, "velmora_host::vdd"));
    EXPECT_TRUE(f.enabled(logging::Level::Info, "anything"));
    EXPECT_TRUE(f.enabled(logging::Level::Warn, "velmora_host"));
  }
  ScopedEnv env(logging::kFilterEnv, "velmora_host::vdd=debug,warn");
  auto f = main_host::select_log_filter();
  EXPECT_TRUE(f.enabled(logging::Level::Debug, "velmora_host::vdd"));
  EXPECT_FALSE(f.enabled(logging::Level::Info, "velmora_host"));
}

TEST(HostLogging, ServiceFileIsNamedByUtcDateAndSwitchesAtMidnight) {
  test_support::TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  ScopedEnv filter(logging::kFilterEnv, std::nullopt);
  base::PausedClock clock;
  base::Clock::set_system(utc(2026, 12, 14, 23, 59, 59));

  ASSERT_TRUE(main_host::init_logging(false));  // creates the missing folder
  VLOG_INFO("velmora_host", "before midnight");
  VLOG_DEBUG("velmora_host::vdd", "dropped by the default filter");
  clock.advance(seconds(2));
  VLOG_INFO("velmora_host", "after midnight");

  const auto logs = tmp.path / "VelmoraRemote" / "logs";
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velmora-host-svc.log.2026-12-14", "velmora-host-svc.log.2026-12-15"}));
  auto first = test_support::read_file(logs / "velmora-host-svc.log.2026-12-14");
  auto second = test_support::read_file(logs / "velmora-host-svc.log.2026-12-15");
  EXPECT_NE(first.find("INFO velmora_host: before midnight\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("dropped"), std::string::npos);
  EXPECT_NE(second.find("after midnight"), std::string::npos) << second;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
  EXPECT_EQ((first + second).find('\x1b'), std::string::npos);  // no colour in files

  auto again = main_host::init_logging(true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "failed to set global default subscriber");
}
