#include "session_launcher/session_launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "logging/setup.h"
#include "session_launcher/logind.h"
#include "test_support.h"

using namespace session_launcher;
using test_support::FakeSessions;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool has_name(const std::vector<std::string>& v, const std::string& name) {
  for (auto& e : v)
    if (e.rfind(name + "=", 0) == 0) return true;
  return false;
}

// A pid that names no process: one of our children, already reaped.
std::uint32_t gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

}  // namespace

TEST(SessionLauncher, ArgumentListsAndTheirLogForm) {
  EXPECT_EQ(format_arg_list({}), "[]");
  EXPECT_EQ(format_arg_list({"--worker"}), "[\"--worker\"]");
  EXPECT_EQ(format_arg_list({"a", "b"}), "[\"a\", \"b\"]");

  const std::string ch = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(capture_helper_args(60, 20000, "h264", ch, OutputSize{1920, 1080}),
            (std::vector<std::string>{"--fps", "60", "--bitrate", "20000", "--codec", "h264", "--channel", ch,
                                      "--output-width", "1920", "--output-height", "1080"}));
  EXPECT_EQ(capture_helper_args(30, 8000, "av1", ch, std::nullopt),
            (std::vector<std::string>{"--fps", "30", "--bitrate", "8000", "--codec", "av1", "--channel", ch}));
}

TEST(SessionLauncher, EnvironmentOfTheSessionUser) {
  const char* caller[] = {"PATH=/usr/bin",         "HOME=/root",  "USER=root",          "DISPLAY=:99",
                          "NOTIFY_SOCKET=/run/n",  "ProgramData=/srv/pd", "INVOCATION_ID=x", "XDG_RUNTIME_DIR=/run/user/0",
                          nullptr};
  SessionInfo s;
  s.id = "3";
  s.uid = 1000;
  s.display = ":0";
  s.xauthority = "/run/user/1000/gdm/Xauthority";
  s.runtime_dir = "/run/user/1000";
  UserAccount alice{1000, 1000, "alice", "/home/alice"};

  auto env = session_environment(s, alice, caller);
  for (const char* want : {"PATH=/usr/bin", "ProgramData=/srv/pd", "HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                           "DISPLAY=:0", "XAUTHORITY=/run/user/1000/gdm/Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                           "PULSE_SERVER=unix:/run/user/1000/pulse/native",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"})
    EXPECT_TRUE(has(env, want)) << want;
  for (const char* gone : {"HOME=/root", "USER=root", "DISPLAY=:99", "XDG_RUNTIME_DIR=/run/user/0"})
    EXPECT_FALSE(has(env, gone)) << gone;
  EXPECT_FALSE(has_name(env, "NOTIFY_SOCKET"));
  EXPECT_FALSE(has_name(env, "INVOCATION_ID"));

  // Without a user the caller's own variables stay, the service's do not, the display is set.
  auto plain = session_environment(s, std::nullopt, caller);
  EXPECT_TRUE(has(plain, "HOME=/root"));
  EXPECT_TRUE(has(plain, "DISPLAY=:0"));
  EXPECT_FALSE(has(plain, "DISPLAY=:99"));
  EXPECT_FALSE(has_name(plain, "NOTIFY_SOCKET"));
  EXPECT_FALSE(has_name(plain, "PULSE_SERVER"));
}

TEST(SessionLauncher, LaunchesIntoTheSessionAndTracksByPidfd) {
  TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  ScopedEnv sock("NOTIFY_SOCKET", "/run/systemd/notify");
  logging::ScopedCapture cap("info");
  FakeSessions sessions;
  sessions.add(test_support::own_session("4"));

  auto p = launch_in_session(sessions, VELMORA_TEST_CHILD, {"--worker", "x"}, "4");
  ASSERT_TRUE(p) << p.error();
  const auto pid = p->pid();
  auto info = tmp.path / ("worker-" + std::to_string(pid) + ".txt");
  for (int i = 0; i < 500 && !std::filesystem::exists(tmp.path / "worker-starts"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text = test_support::read_file(info);
  EXPECT_NE(text.find("arg --worker\narg x\n"), std::string::npos);
  EXPECT_NE(text.find("env DISPLAY=:5\n"), std::string::npos);
  EXPECT_NE(text.find("env XAUTHORITY=/tmp/xauth-4\n"), std::string::npos);
  EXPECT_NE(text.find("env ProgramData=" + tmp.path.string() + "\n"), std::string::npos);
  EXPECT_EQ(text.find("NOTIFY_SOCKET"), std::string::npos);

  EXPECT_TRUE(p->is_running());
  EXPECT_TRUE(is_process_running(pid));
  EXPECT_FALSE(p->wait_for_exit(std::chrono::milliseconds(50)));
  EXPECT_TRUE(p->terminate());
  EXPECT_TRUE(p->wait_for_exit(std::chrono::milliseconds(5000)));
  EXPECT_FALSE(p->is_running());
  EXPECT_EQ(p->exit_status(), 128 + SIGKILL);
  // Reaped: nothing of it is left under that number.
  EXPECT_FALSE(is_process_running(pid));

  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO velmora_host::session_launcher: Launching " + std::string(VELMORA_TEST_CHILD) +
                          " as root in session 4 with args: [\"--worker\", \"x\"]");
  EXPECT_EQ(lines[1], "INFO velmora_host::session_launcher: root process launched with PID: " + std::to_string(pid) +
                          " in session 4");
}

TEST(SessionLauncher, LaunchFailures) {
  FakeSessions sessions;
  sessions.add(test_support::own_session("4"));
  auto missing = launch_in_session(sessions, "/nonexistent/velmora-host", {}, "4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "posix_spawn (root) failed: No such file or directory (os error 2)");

  // No console session: nothing is started.
  auto none = launch_capture_helper(sessions, VELMORA_TEST_CHILD, 60, 20000, "h264", "00", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active console session found");
}

TEST(SessionLauncher, ProcessesThatCannotBeOpened) {
  auto pid = gone_pid();
  EXPECT_FALSE(is_process_running(pid));
  EXPECT_TRUE(wait_for_exit(pid, 1000));
  auto t = terminate_process(pid);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "Cannot open process " + std::to_string(pid));
}

TEST(SessionLauncher, ExitCodeIsKeptAndNeverMistakenForRunning) {
  FakeSessions sessions;
  sessions.add(test_support::own_session("4"));
  TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  std::ofstream(tmp.path / "exit75") << "";
  auto p = launch_in_session(sessions, VELMORA_TEST_CHILD, {"--worker"}, "4");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->wait_for_exit(std::chrono::milliseconds(5000)));
  EXPECT_FALSE(p->is_running());
  EXPECT_EQ(p->exit_status(), 75);
}

TEST(SessionLauncher, LogindAbsentMeansNoSession) {
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus");
  LogindSessions logind;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logind.active_console_session());
  EXPECT_FALSE(logind.session("1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  logind.start_events([](SessionEvent, const std::string&) {});
  logind.stop_events();
}

TEST(SessionLauncher, EventNames) {
  EXPECT_EQ(session_event_name(1), "ConsoleConnect");
  EXPECT_EQ(session_event_name(6), "SessionLogoff");
  EXPECT_EQ(session_event_name(11), "SessionTerminate");
  EXPECT_EQ(session_event_name(0), "");
  EXPECT_EQ(session_event_name(12), "");
}
