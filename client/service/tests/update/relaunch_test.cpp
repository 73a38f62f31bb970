#include "update/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "logging/setup.h"
#include "session_launcher/session_launcher.h"
#include "test_support.h"

namespace fs = std::filesystem;
using V = std::vector<std::string>;

namespace {

struct Relaunch : ::testing::Test {
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  fs::path marker = tmp.path / "VelmoraRemote" / "app.relaunch";
  fs::path bin = tmp.path / "bin";
  test_support::FakeSessions sessions;
  std::vector<std::pair<std::string, std::string>> launched;  // path, session
  base::Result<std::uint32_t> launch_result = std::uint32_t{4321};
  update::RelaunchDeps deps;

  void SetUp() override {
    fs::create_directories(marker.parent_path());
    fs::create_directories(bin);
    std::ofstream(bin / "velmora_remote") << "#!/bin/sh\n";
    sessions.add(test_support::own_session("2"));
    sessions.set_active("2");
    deps.sessions = &sessions;
    deps.service_uid = ::geteuid();
    deps.program_path = [this]() -> base::Result<std::string> { return (bin / "velmora-host").string(); };
    deps.launch = [this](const std::string& path, const V& args, const std::string& session) {
      EXPECT_TRUE(args.empty());
      launched.emplace_back(path, session);
      return launch_result;
    };
  }
  void mark(const std::string& content) { std::ofstream(marker, std::ios::binary) << content; }
};

}  // namespace

TEST_F(Relaunch, StartsTheClientOnceAndConsumesTheMarker) {
  logging::ScopedCapture cap("info");
  EXPECT_TRUE(update::relaunch_viewer(deps));  // nothing pending
  EXPECT_TRUE(cap.short_lines().empty());

  mark("update-button-v2");
  EXPECT_TRUE(update::relaunch_viewer(deps));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], std::make_pair((bin / "velmora_remote").string(), std::string("2")));
  EXPECT_EQ(cap.short_lines(), V{"INFO velmora_host: Viewer app relaunched after update (pid 4321)"});
  EXPECT_TRUE(update::relaunch_viewer(deps));
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(Relaunch, PendingCasesKeepOrRestoreTheMarker) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    V lines;
    bool launches;
  } cases[] = {
      {"no console session",
       [&] { sessions.set_active(std::nullopt); },
       {"WARN velmora_host: No active console session; viewer relaunch remains pending"},
       false},
      {"client not installed", [&] { fs::remove(bin / "velmora_remote"); }, {}, false},
      {"own path unknown",
       [&] { deps.program_path = [] { return base::Result<std::string>(base::Err("no")); }; },
       {},
       false},
      {"nobody logged on",
       [&] { launch_result = base::Err("No user logged on to session 2"); },
       {"WARN velmora_host: Failed to relaunch viewer app after update: No user logged on to session 2"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    launched.clear();
    launch_result = std::uint32_t{4321};
    mark("update-button-v2");
    c.arrange();
    logging::ScopedCapture cap("info");
    EXPECT_FALSE(update::relaunch_viewer(deps));
    EXPECT_EQ(cap.short_lines(), c.lines);
    EXPECT_EQ(launched.size(), c.launches ? 1u : 0u);
    EXPECT_EQ(test_support::read_file(marker), "update-button-v2");
  }
}

// The marker starts a program as the session user: only root's or the service's own counts.
TEST_F(Relaunch, UntrustedMarkersAreRemovedWithoutStartingAnything) {
  const fs::path trusted = tmp.path / "trusted";
  std::ofstream(trusted) << "update-button-v2";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", marker); }, "is a symbolic link"},
      {"a link to a trusted file", [&] { fs::create_symlink(trusted, marker); }, "is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, "not a regular file"},
      {"writable by others",
       [&] {
         mark("1");
         ::chmod(marker.c_str(), 0646);
       },
       "writable by group or others"},
      {"another owner",
       [&] {
         mark("1");
         if (::geteuid() == 0)
           ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
         else
           ::chmod(marker.c_str(), 0620);  // without root, the mode stands in
       },
       ::geteuid() == 0 ? "owned by uid 65534" : "writable by group or others"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    launched.clear();
    c.make();
    logging::ScopedCapture cap("info");
    EXPECT_TRUE(update::relaunch_viewer(deps));  // nothing pending any more
    EXPECT_TRUE(launched.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    auto lines = cap.short_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN velmora_host: Removed untrusted relaunch marker: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
  }
  EXPECT_EQ(test_support::read_file(trusted), "update-button-v2");  // a link's target is left alone
}

// The folder is checked before the marker in it: a linked or foreign product folder is neither
// followed nor changed.
TEST_F(Relaunch, AMarkerInAnUntrustedProductFolderIsLeftAndStartsNothing) {
  const fs::path product = marker.parent_path();
  const fs::path elsewhere = tmp.path / "elsewhere";
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the folder whose marker must stay
    const char* why;
  } cases[] = {
      {"a link to a folder with our marker",
       [&] {
         fs::create_directory(elsewhere);
         std::ofstream(elsewhere / "app.relaunch") << "update-button-v2";
         fs::create_directory_symlink(elsewhere, product);
         return elsewhere;
       },
       "is a symbolic link"},
      {"writable by others",
       [&] {
         fs::create_directory(product);
         mark("update-button-v2");
         ::chmod(product.c_str(), 0777);
         return product;
       },
       "writable by group or others"},
      {"another account's",
       [&] {
         fs::create_directory(product);
         mark("update-button-v2");
         if (::geteuid() == 0)
           ::chown(product.c_str(), 65534, 65534);
         else
           ::chmod(product.c_str(), 0775);  // without root, the mode stands in
         return product;
       },
       ::geteuid() == 0 ? "owned by uid 65534" : "writable by group or others"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(product);
    fs::remove_all(elsewhere);
    launched.clear();
    const fs::path kept = c.make() / "app.relaunch";
    logging::ScopedCapture cap("info");
    EXPECT_TRUE(update::relaunch_viewer(deps));  // nothing of ours pending
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(test_support::read_file(kept), "update-button-v2");
    auto lines = cap.short_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN velmora_host: Relaunch marker not looked at: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
  }
  // No product folder at all: nothing pending, nothing said.
  fs::remove_all(product);
  logging::ScopedCapture cap("info");
  EXPECT_TRUE(update::relaunch_viewer(deps));
  EXPECT_TRUE(cap.short_lines().empty());
}

// The real start as another user: needs root to change identity.
TEST(LaunchAsUser, RunsAsTheSessionUserWithItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: starts the client as another user";
  test_support::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0777), 0);
  const auto out = tmp.path / "out";
  const auto prog = tmp.path / "client";
  std::ofstream(prog) << "#!/bin/sh\necho \"$(id -u) $(id -g) $DISPLAY $USER $#\" > " << out.string() << ".tmp\nmv "
                      << out.string() << ".tmp " << out.string() << "\n";
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);

  test_support::FakeSessions sessions;
  auto s = test_support::own_session("7");
  s.uid = 65534;
  sessions.add(s);
  logging::ScopedCapture cap("info");
  auto pid = session_launcher::launch_as_user(sessions, prog.string(), {}, "7");
  ASSERT_TRUE(pid) << pid.error();
  test_support::eventually([&] { return fs::exists(out); });
  EXPECT_EQ(test_support::read_file(out), "65534 65534 :5 nobody 0\n");
  EXPECT_EQ(cap.short_lines(),
            (V{"INFO velmora_host::session_launcher: Launching " + prog.string() + " in session 7 with args: []",
               "INFO velmora_host::session_launcher: Process launched with PID: " + std::to_string(*pid)}));

  auto missing = session_launcher::launch_as_user(sessions, (tmp.path / "absent").string(), {}, "7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "launch as user failed: No such file or directory (os error 2)");
  platform::SessionInfo greeter;  // the log-on screen: nobody logged on
  greeter.id = "8";
  sessions.add(greeter);
  auto nobody = session_launcher::launch_as_user(sessions, prog.string(), {}, "8");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "No user logged on to session 8");
}

TEST(RelaunchAsUser, TheMarkerIsConsumedByStartingTheRealClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: starts the client as another user";
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0777), 0);
  const auto marker = tmp.path / "VelmoraRemote" / "app.relaunch";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "1";
  const auto out = tmp.path / "out";
  std::ofstream(tmp.path / "velmora_remote")
      << "#!/bin/sh\nid -u > " << out.string() << ".tmp\nmv " << out.string() << ".tmp " << out.string() << "\n";
  ASSERT_EQ(::chmod((tmp.path / "velmora_remote").c_str(), 0755), 0);

  test_support::FakeSessions sessions;
  auto s = test_support::own_session("3");
  s.uid = 65534;
  sessions.add(s);
  sessions.set_active("3");
  auto deps = update::default_relaunch_deps(sessions);
  deps.program_path = [&]() -> base::Result<std::string> { return (tmp.path / "velmora-host").string(); };
  EXPECT_TRUE(update::relaunch_viewer(deps));
  EXPECT_FALSE(fs::exists(marker));
  test_support::eventually([&] { return fs::exists(out); });
  EXPECT_EQ(test_support::read_file(out), "65534\n");
}
