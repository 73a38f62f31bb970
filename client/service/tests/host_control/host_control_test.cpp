#include "host_control/host_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/setup.h"
#include "platform/recording_runner.h"
#include "platform/paths.h"
#include "test_support.h"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

struct Markers : ::testing::Test {
  TempDir tmp;
  fs::path logs = tmp.path / "VelmoraRemote" / "logs";
  fs::path run = tmp.path / "run";
  ScopedEnv pd{"ProgramData", tmp.path.string()};
  ScopedEnv rt{"VELMORA_RUNTIME_DIR", run.string()};
  platform::RecordingRunner runner;
  logging::ScopedCapture cap{"info"};

  void SetUp() override {
    fs::create_directories(logs);
    ASSERT_TRUE(platform::ensure_runtime_dir());
  }
  void put(const char* name, mode_t mode = 0600) {
    auto p = run / name;
    std::ofstream(p) << "1";
    ::chmod(p.c_str(), mode);
  }
};

}  // namespace

TEST_F(Markers, RequestsWriteOneByteAndRewriteAnEarlierMarker) {
  EXPECT_EQ(host_control::marker_dir(), run);
  std::ofstream(run / "sas.request") << "stale content";
  host_control::request_sas();
  host_control::request_restart();
  host_control::request_restart();
  EXPECT_EQ(test_support::read_file(run / "sas.request"), "1");
  EXPECT_EQ(test_support::read_file(run / "restart.request"), "1");
  EXPECT_FALSE(fs::exists(logs / "restart.request"));
  EXPECT_EQ(cap.short_lines(), (std::vector<std::string>{
                                   "INFO velmora_host::host_control: host_control: SAS requested (marker written)",
                                   "INFO velmora_host::host_control: host_control: restart requested (marker written)",
                                   "INFO velmora_host::host_control: host_control: restart requested (marker written)",
                               }));
}

TEST_F(Markers, MissingFolderIsReportedAndNotCreated) {
  fs::remove_all(run);
  host_control::request_sas();
  EXPECT_FALSE(fs::exists(run));
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARN velmora_host::host_control: host_control: failed to write SAS marker: ", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("(os error 2)"), std::string::npos) << lines[0];
}

TEST_F(Markers, BothMarkersInOneStepSasFirstEachAfterItsDelete) {
  put("sas.request");
  put("restart.request");
  std::vector<std::string> seen;
  runner.set_handler([&](const std::vector<std::string>& argv) -> base::Result<platform::CommandResult> {
    // By the time the restart runs, the SAS has been handled and both markers are gone.
    seen = cap.short_lines();
    EXPECT_FALSE(fs::exists(run / "restart.request"));
    EXPECT_FALSE(fs::exists(run / "sas.request"));
    platform::CommandResult r;
    r.exit_code = 0;
    return r;
  });
  host_control::handle_markers(run, runner, ::geteuid());
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"/usr/sbin/shutdown", "-r", "now"}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("secure attention sequence requested"), std::string::npos);
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO velmora_host::host_control: host_control: system restart requested (shutdown -r now)");

  // Nothing left: the next step does nothing.
  host_control::handle_markers(run, runner, ::geteuid());
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(Markers, UntrustedMarkersAreRemovedWithoutAction) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const fs::path target = tmp.path / "elsewhere";
  std::ofstream(target) << "1";
  std::vector<Case> cases = {
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"writable by others", [&](const fs::path& p) { std::ofstream(p) << "1"; ::chmod(p.c_str(), 0666); }},
      {"foreign owner", [&](const fs::path& p) { std::ofstream(p) << "1"; ::chown(p.c_str(), 12345, 12345); }},
      {"fifo", [&](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner.clear();
    cap.sink().clear();
    auto p = run / "restart.request";
    c.make(p);
    host_control::handle_markers(run, runner, ::geteuid());
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    auto lines = cap.short_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("removed untrusted marker"), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(fs::exists(target));  // the link's target is left alone
}

TEST_F(Markers, RestartCommandProblemsAreWarned) {
  put("restart.request");
  runner.push_result(base::Err("posix_spawn /usr/sbin/shutdown: No such file or directory (os error 2)"));
  host_control::handle_markers(run, runner, ::geteuid());
  put("restart.request");
  runner.push_exit(1, "", "Failed to talk to init daemon.\n");
  host_control::handle_markers(run, runner, ::geteuid());
  EXPECT_EQ(cap.short_lines(),
            (std::vector<std::string>{
                "WARN velmora_host::host_control: host_control: restart failed to launch shutdown: posix_spawn "
                "/usr/sbin/shutdown: No such file or directory (os error 2)",
                "WARN velmora_host::host_control: host_control: restart failed: shutdown exited with 1: Failed to "
                "talk to init daemon.",
            }));
  // Deleted before acting, so a failed restart is not repeated.
  host_control::handle_markers(run, runner, ::geteuid());
  EXPECT_EQ(runner.calls().size(), 2u);
}

// The logs folder holds root-owned files (logs, update answers) and others may be able to write
// there: a file renamed to a marker's name in it must not count.
TEST_F(Markers, ARootFileRenamedToAMarkerInTheLogsFolderIsNotActedOn) {
  std::ofstream(logs / "update.failed") << "secure update failed: offline";
  ASSERT_EQ(::chmod((logs / "update.failed").c_str(), 0644), 0);
  fs::rename(logs / "update.failed", logs / "restart.request");
  std::ofstream(logs / "sas.request") << "1";
  host_control::handle_markers(host_control::marker_dir(), runner, ::geteuid());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(cap.short_lines().empty());

  host_control::request_restart();  // the worker's marker is seen where the service looks
  host_control::handle_markers(host_control::marker_dir(), runner, ::geteuid());
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"/usr/sbin/shutdown", "-r", "now"}}));
}

TEST_F(Markers, AFolderOthersCouldPlantInIsNotLookedAt) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const fs::path real = tmp.path / "real";
  std::vector<Case> cases = {
      {"writable by others", [&] { ::chmod(run.c_str(), 01777); }},
      {"writable by group", [&] { ::chmod(run.c_str(), 0770); }},
      {"another owner", [&] { ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0); }},
      {"a link to a private folder",
       [&] {
         fs::rename(run, real);
         fs::create_directory_symlink(real, run);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(run);
    fs::remove_all(real);
    ASSERT_TRUE(platform::ensure_runtime_dir());
    put("restart.request");
    c.arrange();
    runner.clear();
    host_control::handle_markers(run, runner, ::geteuid());
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_TRUE(fs::exists(run / "restart.request"));  // left alone, not acted on
  }
}
