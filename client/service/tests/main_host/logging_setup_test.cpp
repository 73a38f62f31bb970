// Its own test program: the logging pipeline is installed once per process.
#include "main_host/logging_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "logging/log.h"
#include "test_support.h"
#include "test_support/utc.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::ScopedEnv;

using test_support::utc;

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
  for (std::optional<std::string> value :
       {std::optional<std::string>{}, std::optional<std::string>{"velmora_host=loud"},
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

TEST(HostLogging, LogFolderIsARealFolderOfRootWithMode0755) {
  test_support::TempDir tmp;
  auto stat_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  const auto logs = tmp.path / "VelmoraRemote" / "logs";
  {
    // 0755 whatever the umask.
    mode_t old = ::umask(077);
    auto st = main_host::prepare_log_dir(logs);
    ::umask(old);
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(S_ISDIR(stat_of(logs).st_mode));
    EXPECT_EQ(stat_of(logs).st_mode & 07777, 0755u);
  }

  if (::geteuid() == 0) {
    struct Case {
      mode_t mode;
      uid_t owner;
      mode_t want;  // the mode afterwards
    };
    // A folder of another account is refused and left as it is: nothing is written there.
    for (auto c : {Case{0777, 0, 0755}, Case{01777, 0, 01755}, Case{0700, 0, 0700}, Case{0775, 65534, 0775},
                   Case{0750, 65534, 0750}}) {
      SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " uid " << std::dec << c.owner);
      ASSERT_EQ(::chown(logs.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(logs.c_str(), c.mode), 0);
      auto made = main_host::prepare_log_dir(logs);
      if (c.owner == 0) {
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, platform::DirMade::existing);
      } else {
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), logs.string() + ": owned by uid 65534");
      }
      auto st = stat_of(logs);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_gid, c.owner);
      EXPECT_EQ(st.st_mode & 07777, c.want);
    }
    ASSERT_EQ(::chown(logs.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  }

  // A link at the folder's name is replaced by a real folder; its target is not changed.
  const auto elsewhere = tmp.path / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  fs::remove(logs);
  fs::create_directory_symlink(elsewhere, logs);
  auto linked = main_host::prepare_log_dir(logs);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, platform::DirMade::replaced_link);
  EXPECT_TRUE(S_ISDIR(stat_of(logs).st_mode));
  EXPECT_EQ(stat_of(logs).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(elsewhere).st_mode & 07777, 0777u);
  // The day's file opens in the new folder, not behind the link, and says what was replaced.
  ScopedEnv pd("ProgramData", tmp.path.string());
  fs::remove(logs);
  fs::create_directory_symlink(elsewhere, logs);
  auto file = main_host::open_log_file(main_host::kServiceLogPrefix);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->replaced_link);
  EXPECT_EQ(file->sink->current_path().parent_path(), logs);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The same for a link at the product folder's name.
  const auto product = logs.parent_path();
  fs::remove_all(product);
  fs::create_directory_symlink(elsewhere, product);
  file = main_host::open_log_file(main_host::kServiceLogPrefix);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->replaced_link);
  EXPECT_FALSE(fs::is_symlink(product));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A logs folder of another account stops the file logging: the service does not start on it.
TEST(HostLogging, AForeignLogFolderIsNeitherWrittenNorTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands folders to other owners";
  test_support::TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  const auto logs = tmp.path / "VelmoraRemote" / "logs";
  for (const auto& dir : {logs.parent_path(), logs}) {
    SCOPED_TRACE(dir.string());
    fs::remove_all(logs.parent_path());
    fs::create_directories(logs);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto init = main_host::init_logging(false);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error(), "initializing rolling file appender failed");
    EXPECT_TRUE(fs::is_empty(logs));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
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
