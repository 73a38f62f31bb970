// LogindSessions against a logind of the test's own making on a private dbus-daemon.
#include "platform/logind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "fake_logind.h"
#include "private_bus.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "built_paths.h"

using namespace platform;
using fake_logind::FakeLogind;
using fake_logind::PrivateBus;
using fake_logind::Sess;
using test_support::ScopedEnv;
using test_support::TempDir;

extern char** environ;

namespace {

struct Events {
  std::mutex mu;
  std::vector<std::pair<SessionEvent, std::string>> seen;
  void add(SessionEvent e, const std::string& id) {
    std::lock_guard lock(mu);
    seen.emplace_back(e, id);
  }
  std::vector<std::pair<SessionEvent, std::string>> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  bool wait_for(std::size_t n, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Whether the last event seen is `e` for `id`: signals of one sender come in order, so a
  // marker sent last has come once everything before it has.
  bool last_is(SessionEvent e, const std::string& id) {
    std::lock_guard lock(mu);
    return !seen.empty() && seen.back() == std::pair(e, id);
  }
};

}  // namespace

TEST(Logind, SessionsAndTheirEvents) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands an X authority file to the session's user";
  TempDir tmp;
  PrivateBus bus(tmp.path);
  ASSERT_FALSE(bus.address.empty());
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address);

  // Session leaders carry the X authority file in their environment; only one the session's
  // user owns is taken.
  const auto users_file = tmp.path / "user-xauthority", roots_file = tmp.path / "root-only";
  std::ofstream(users_file) << "cookie";
  std::ofstream(roots_file) << "secret";
  ASSERT_EQ(::chown(users_file.c_str(), 1000, 1000), 0);
  auto start_leader = [&](const std::filesystem::path& xauthority) {
    std::string xauth = "XAUTHORITY=" + xauthority.string();
    std::string child = VELMORA_SLEEPER_CHILD, pd = "ProgramData=" + tmp.path.string();
    char* argv[] = {child.data(), nullptr};
    char* envp[] = {xauth.data(), pd.data(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, envp);
    return pid;
  };
  pid_t leader = start_leader(users_file);
  pid_t other_leader = start_leader(roots_file);
  ASSERT_GT(leader, 0);
  ASSERT_GT(other_leader, 0);
  // The environment shows once each program runs.
  for (pid_t p : {leader, other_leader})
    for (int i = 0; i < 400 && test_support::read_file("/proc/" + std::to_string(p) + "/environ").find("XAUTHORITY") ==
                                   std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

  FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  logind.add_session({"2", 1000, ":0", static_cast<std::uint32_t>(leader), 0});
  logind.add_session({"c5", 1000, ":1", static_cast<std::uint32_t>(other_leader), 0});
  LogindSessions sessions;
  EXPECT_FALSE(sessions.active_console_session());  // nobody in the foreground yet

  logind.set_active("2");
  auto active = sessions.active_console_session();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "2");
  EXPECT_EQ(active->uid, 1000u);
  EXPECT_EQ(active->display, ":0");
  EXPECT_EQ(active->runtime_dir, "/tmp/fake-runtime-1000");
  EXPECT_EQ(active->xauthority, users_file.string());
  EXPECT_FALSE(sessions.session("nope"));
  auto c5 = sessions.session("c5");
  ASSERT_TRUE(c5);
  EXPECT_EQ(c5->display, ":1");
  EXPECT_EQ(c5->xauthority, "");
  // The lock as logind hints it.
  EXPECT_FALSE(active->locked);
  logind.set_locked("2", true);
  EXPECT_TRUE(sessions.active_console_session()->locked);
  logind.set_locked("2", false);
  EXPECT_FALSE(sessions.active_console_session()->locked);

  Events events;
  sessions.start_events([&](SessionEvent e, const std::string& id) { events.add(e, id); });
  // Subscribed once a lock signal comes through.
  bool subscribed = false;
  for (int i = 0; i < 400 && !subscribed; ++i) {
    logind.session_signal("Lock", "2");
    subscribed = events.wait_for(1, 25);
  }
  ASSERT_TRUE(subscribed);
  // Drain the Lock signals still on their way behind a marker.
  logind.session_signal("Unlock", "drain");
  ASSERT_TRUE(test_support::eventually([&] { return events.last_is(SessionEvent::SessionUnlock, "drain"); },
                                       std::chrono::seconds(10)));
  events.take();

  logind.manager_signal("SessionNew", "c5");
  logind.session_signal("Unlock", "2");
  logind.set_locked("2", true);
  logind.set_locked("2", false);
  logind.set_active("c5");
  logind.manager_signal("SessionRemoved", "2");
  ASSERT_TRUE(events.wait_for(7, 10000));
  EXPECT_EQ(events.take(), (std::vector<std::pair<SessionEvent, std::string>>{
                               {SessionEvent::SessionLogon, "c5"},
                               {SessionEvent::SessionUnlock, "2"},
                               {SessionEvent::SessionLock, "2"},
                               {SessionEvent::SessionUnlock, "2"},
                               {SessionEvent::ConsoleDisconnect, "2"},
                               {SessionEvent::ConsoleConnect, "c5"},
                               {SessionEvent::SessionLogoff, "2"},
                           }));
  sessions.stop_events();
  for (pid_t p : {leader, other_leader}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(Logind, AbsentMeansNoSession) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus");
  LogindSessions logind;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logind.active_console_session());
  EXPECT_FALSE(logind.session("1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  logind.start_events([](SessionEvent, const std::string&) {});
  logind.stop_events();
}

TEST(Sessions, EventNames) {
  EXPECT_EQ(session_event_name(1), "ConsoleConnect");
  EXPECT_EQ(session_event_name(6), "SessionLogoff");
  EXPECT_EQ(session_event_name(11), "SessionTerminate");
  EXPECT_EQ(session_event_name(0), "");
  EXPECT_EQ(session_event_name(12), "");
}
