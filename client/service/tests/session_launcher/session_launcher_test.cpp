#include "session_launcher/session_launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "logging/setup.h"
#include "platform/child.h"
#include "session_launcher/child_records.h"
#include "session_launcher/worker_home.h"
#include "test_support.h"
#include "built_paths.h"

using namespace session_launcher;
using platform::SessionInfo;
using test_support::FakeSessions;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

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

namespace {

// What a hostile or merely busy caller environment may hold: the service's own systemd
// variables, loader and proxy settings, a user's folders and GStreamer paths.
const char* const kCallerEnv[] = {"PATH=/home/alice/bin:/usr/bin",
                                  "HOME=/home/alice",
                                  "USER=root",
                                  "SHELL=/bin/zsh",
                                  "DISPLAY=:99",
                                  "XAUTHORITY=/home/alice/.Xauthority",
                                  "XDG_RUNTIME_DIR=/run/user/0",
                                  "XDG_CONFIG_HOME=/home/alice/.config",
                                  "PULSE_SERVER=tcp:10.1.2.3",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/home/alice/bus",
                                  "GST_PLUGIN_PATH=/home/alice/gst",
                                  "GST_PLUGIN_PATH_1_0=/home/alice/gst",
                                  "GST_PLUGIN_SYSTEM_PATH=/home/alice/gst",
                                  "GST_PLUGIN_SCANNER=/home/alice/scanner",
                                  "GST_REGISTRY=/home/alice/registry.bin",
                                  "LD_PRELOAD=/tmp/evil.so",
                                  "LD_LIBRARY_PATH=/tmp",
                                  "NOTIFY_SOCKET=/run/systemd/notify",
                                  "INVOCATION_ID=abc",
                                  "MAINPID=12",
                                  "LISTEN_FDS=1",
                                  "LISTEN_PID=12",
                                  "WATCHDOG_USEC=100",
                                  "WATCHDOG_PID=12",
                                  "CREDENTIALS_DIRECTORY=/run/creds",
                                  "RUNTIME_DIRECTORY=/run/velmora",
                                  "STATE_DIRECTORY=/var/lib/velmora",
                                  "JOURNAL_STREAM=8:1",
                                  "http_proxy=http://p",
                                  "HTTPS_PROXY=http://p",
                                  "all_proxy=socks://p",
                                  "NO_PROXY=*",
                                  "no_proxy=*",
                                  "LANG=de_DE.UTF-8",
                                  "LC_TIME=en_GB.UTF-8",
                                  "LC_ALL=/tmp/locale",
                                  "LANGUAGE=de:en",
                                  "LC_CTYPE=C",
                                  "ProgramData=/srv/pd",
                                  "TEMP=/var/tmp/svc",
                                  "COMPUTERNAME=box",
                                  "VELMORA_RUNTIME_DIR=/run/vt",
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/vt/system_bus",
                                  "SPDLOG_LEVEL=debug",
                                  "VELMORA_OUTBOUND_PROBE_ADDRESS=192.168.7.1",
                                  "VELMORA_STUN_HOST_1=stun.lan",
                                  "VELMORA_STUN_HOST_2=stun2.lan",
                                  "NOEQUALS",
                                  nullptr};

SessionInfo alices_session() {
  SessionInfo s;
  s.id = "3";
  s.uid = 1000;
  s.display = ":0";
  s.xauthority = "/run/user/1000/gdm/Xauthority";
  s.runtime_dir = "/run/user/1000";
  return s;
}

// Each name once; a repeated one fails the test.
std::map<std::string, std::string> by_name(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (auto& e : env) {
    auto eq = e.find('=');
    EXPECT_NE(eq, std::string::npos) << e;
    EXPECT_TRUE(out.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << "twice: " << e;
  }
  return out;
}

// Expected value, or nullopt for a variable that must be absent.
using EnvTable = std::vector<std::pair<std::string, std::optional<std::string>>>;

void expect_env(const std::vector<std::string>& env, const EnvTable& table) {
  auto got = by_name(env);
  for (auto& [name, want] : table) {
    auto it = got.find(name);
    if (!want)
      EXPECT_EQ(it, got.end()) << name << " must be absent, is " << it->second;
    else if (it == got.end())
      ADD_FAILURE() << name << " missing";
    else
      EXPECT_EQ(it->second, *want) << name;
  }
}

// Absent from both kinds of child.
const EnvTable kNeverPassed = {
    {"LD_PRELOAD", {}},
    {"LD_LIBRARY_PATH", {}},
    {"NOTIFY_SOCKET", {}},
    {"INVOCATION_ID", {}},
    {"MAINPID", {}},
    {"LISTEN_FDS", {}},
    {"LISTEN_PID", {}},
    {"WATCHDOG_USEC", {}},
    {"WATCHDOG_PID", {}},
    {"CREDENTIALS_DIRECTORY", {}},
    {"RUNTIME_DIRECTORY", {}},
    {"STATE_DIRECTORY", {}},
    {"JOURNAL_STREAM", {}},
    {"http_proxy", {}},
    {"HTTPS_PROXY", {}},
    {"all_proxy", {}},
    {"NO_PROXY", {}},
    {"no_proxy", {}},
    {"GST_PLUGIN_PATH", {}},
    {"GST_PLUGIN_PATH_1_0", {}},
    {"GST_PLUGIN_SCANNER", {}},
    {"XDG_CONFIG_HOME", {}},
    {"LC_ALL", {}},
    {"NOEQUALS", {}},
    {"LANG", "de_DE.UTF-8"},
    {"LC_TIME", "en_GB.UTF-8"},
    {"LANGUAGE", "de:en"},
    {"LC_CTYPE", "C"},
    {"PATH", kSystemPath},
    {"ProgramData", "/srv/pd"},
    {"COMPUTERNAME", "box"},
    {"VELMORA_RUNTIME_DIR", "/run/vt"},
    {"SPDLOG_LEVEL", "debug"},
};

}  // namespace

TEST(SessionLauncher, WorkerEnvironmentIsAllowListed) {
  const std::string home = "/var/lib/VelmoraRemote/home";
  auto env = worker_environment(alices_session(), WorkerFiles{home, home + "/Xauthority"}, kCallerEnv);
  expect_env(env, kNeverPassed);
  const std::string registry = home + "/.cache/gstreamer-1.0/registry.bin";
  expect_env(env, {
                      {"HOME", home},
                      {"DISPLAY", ":0"},
                      {"XAUTHORITY", home + "/Xauthority"},
                      {"PULSE_SERVER", "unix:/run/user/1000/pulse/native"},
                      {"GST_PLUGIN_SYSTEM_PATH", gst_system_plugin_dir()},
                      {"GST_PLUGIN_SYSTEM_PATH_1_0", gst_system_plugin_dir()},
                      {"GST_REGISTRY", registry},
                      {"GST_REGISTRY_1_0", registry},
                      {"TEMP", "/var/tmp/svc"},
                      // The network settings the worker reads (a LAN-only host's probe address).
                      {"VELMORA_OUTBOUND_PROBE_ADDRESS", "192.168.7.1"},
                      {"VELMORA_STUN_HOST_1", "stun.lan"},
                      {"VELMORA_STUN_HOST_2", "stun2.lan"},
                      // The service's system bus: the worker finds the console session there.
                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/vt/system_bus"},
                      // Nothing else of the session's user reaches a root process.
                      {"XDG_RUNTIME_DIR", {}},
                      {"DBUS_SESSION_BUS_ADDRESS", {}},
                      {"USER", {}},
                      {"SHELL", {}},
                      {"XDG_SESSION_ID", {}},
                  });

  // No copy of the X authority: none named, never the session's own file. A runtime folder
  // that is no plain path names no Pulse server.
  auto s = alices_session();
  for (const char* odd : {"run/user/1000", "/run/user/1000,tcp:x", "/run/user/../../tmp", ""}) {
    SCOPED_TRACE(odd);
    s.runtime_dir = odd;
    expect_env(worker_environment(s, WorkerFiles{home, ""}, kCallerEnv), {{"XAUTHORITY", {}}, {"PULSE_SERVER", {}}});
  }
}

TEST(SessionLauncher, TheSystemPluginFolderIsRootOwned) {
  const std::string dir = gst_system_plugin_dir();
  ASSERT_EQ(dir.front(), '/') << dir;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "libgstcoreelements.so"));
}

TEST(SessionLauncher, UserClientEnvironmentIsAllowListed) {
  UserAccount alice{1000, 1000, "alice", "/home/alice", "/bin/bash"};
  auto env = user_environment(alices_session(), alice, kCallerEnv);
  expect_env(env, kNeverPassed);
  expect_env(env, {{"VELMORA_OUTBOUND_PROBE_ADDRESS", {}},
                   {"VELMORA_STUN_HOST_1", {}},
                   {"VELMORA_STUN_HOST_2", {}},
                   {"DBUS_SYSTEM_BUS_ADDRESS", {}}});
  expect_env(env, {
                      {"HOME", "/home/alice"},
                      {"USER", "alice"},
                      {"LOGNAME", "alice"},
                      {"SHELL", "/bin/bash"},
                      {"DISPLAY", ":0"},
                      {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
                      {"XDG_SESSION_ID", "3"},
                      {"XDG_RUNTIME_DIR", "/run/user/1000"},
                      {"PULSE_SERVER", "unix:/run/user/1000/pulse/native"},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                      {"TEMP", {}},
                      {"GST_PLUGIN_SYSTEM_PATH", {}},
                      {"GST_REGISTRY", {}},
                  });

  // Without a shell, runtime folder or display, those are left out rather than guessed.
  SessionInfo bare;
  bare.id = "c1";
  UserAccount bob{1001, 1001, "bob", "/home/bob", ""};
  expect_env(user_environment(bare, bob, kCallerEnv), {{"HOME", "/home/bob"},
                                                       {"SHELL", {}},
                                                       {"DISPLAY", {}},
                                                       {"XAUTHORITY", {}},
                                                       {"XDG_RUNTIME_DIR", {}},
                                                       {"PULSE_SERVER", {}},
                                                       {"DBUS_SESSION_BUS_ADDRESS", {}},
                                                       {"XDG_SESSION_ID", "c1"}});
}

TEST(SessionLauncher, LaunchesIntoTheSessionAndTracksByPidfd) {
  TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  ScopedEnv sock("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv gst("GST_PLUGIN_PATH", "/tmp/velmora-no-such-plugins");
  ScopedEnv loader("LD_LIBRARY_PATH", "/tmp/velmora-no-such-libs");
  ScopedEnv home("HOME", "/tmp/velmora-no-such-home");
  logging::ScopedCapture cap("info");
  FakeSessions sessions;
  auto session = test_support::own_session("4");
  const std::string cookie("MIT-MAGIC-COOKIE-1\0\x10 bytes of cookie", 35);
  session.xauthority = (tmp.path / "user-xauthority").string();
  std::ofstream(session.xauthority, std::ios::binary) << cookie;
  sessions.add(session);

  auto p = launch_in_session(sessions, VELMORA_TEST_CHILD, {"--worker", "x"}, "4");
  ASSERT_TRUE(p) << p.error();
  const auto pid = p->pid();
  auto info = tmp.path / ("worker-" + std::to_string(pid) + ".txt");
  test_support::eventually([&] { return std::filesystem::exists(tmp.path / "worker-starts"); });
  std::string text = test_support::read_file(info);
  EXPECT_NE(text.find("arg --worker\narg x\n"), std::string::npos);

  // The running child's own environment, as the kernel holds it.
  std::vector<std::string> environ_of_child;
  {
    auto raw = test_support::read_file("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t pos = 0, end; pos < raw.size(); pos = end + 1) {
      end = raw.find('\0', pos);
      if (end == std::string::npos) end = raw.size();
      environ_of_child.push_back(raw.substr(pos, end - pos));
    }
  }
  const auto worker_home = tmp.path / "VelmoraRemote" / "home";
  const auto copy = worker_home / "Xauthority";
  expect_env(environ_of_child, {{"DISPLAY", ":5"},
                                {"XAUTHORITY", copy.string()},
                                {"HOME", worker_home.string()},
                                {"ProgramData", tmp.path.string()},
                                {"PATH", kSystemPath},
                                {"GST_PLUGIN_SYSTEM_PATH", gst_system_plugin_dir()},
                                {"NOTIFY_SOCKET", {}},
                                {"GST_PLUGIN_PATH", {}},
                                {"LD_LIBRARY_PATH", {}}});
  // The worker's home and its copy of the cookie: ours alone, the same bytes.
  struct stat st {};
  ASSERT_EQ(::lstat(worker_home.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(test_support::read_file(copy), cookie);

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
  TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  FakeSessions sessions;
  sessions.add(test_support::own_session("4"));
  auto missing = launch_in_session(sessions, "/nonexistent/velmora-host", {}, "4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "fork/exec (root) failed: No such file or directory (os error 2)");

  // A worker home that is not ours to trust: nothing is started.
  const auto home = tmp.path / "VelmoraRemote" / "home";
  std::filesystem::remove(home);
  std::filesystem::create_directory(tmp.path / "elsewhere");
  std::filesystem::create_directory_symlink(tmp.path / "elsewhere", home);
  auto linked = launch_in_session(sessions, VELMORA_TEST_CHILD, {"--worker"}, "4");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Worker home: " + home.string() + ": not a folder");
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "worker-starts"));

  // No console session: nothing is started.
  auto none = launch_capture_helper(sessions, VELMORA_TEST_CHILD, 60, 20000, "h264", "00", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No active console session found");
}

TEST(SessionLauncher, AnXauthorityNotCopiedIsNeverPassedOn) {
  TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  logging::ScopedCapture cap("warn");
  FakeSessions sessions;
  auto session = test_support::own_session("4");
  session.xauthority = (tmp.path / "user-xauthority").string();
  std::ofstream(tmp.path / "cookie") << "cookie";
  std::filesystem::create_symlink(tmp.path / "cookie", session.xauthority);
  sessions.add(session);
  // A copy an earlier session left behind goes too.
  ASSERT_TRUE(ensure_worker_home());
  std::ofstream(tmp.path / "VelmoraRemote" / "home" / "Xauthority") << "old cookie";

  auto p = launch_in_session(sessions, VELMORA_TEST_CHILD, {"--worker"}, "4");
  ASSERT_TRUE(p) << p.error();
  test_support::eventually([&] { return std::filesystem::exists(tmp.path / "worker-starts"); });
  auto text = test_support::read_file(tmp.path / ("worker-" + std::to_string(p->pid()) + ".txt"));
  EXPECT_EQ(text.find("XAUTHORITY"), std::string::npos) << text;
  EXPECT_NE(text.find("env DISPLAY=:5\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "VelmoraRemote" / "home" / "Xauthority"));
  EXPECT_EQ(cap.short_lines(), std::vector<std::string>{"WARN velmora_host::session_launcher: X authority of session 4 "
                                                        "not copied: " +
                                                        session.xauthority + ": is a symbolic link"});
  EXPECT_TRUE(p->terminate());
  EXPECT_TRUE(p->wait_for_exit(std::chrono::milliseconds(5000)));
}

TEST(SessionLauncher, XauthorityCopyTakesOnlyTheUsersRegularFile) {
  TempDir tmp;
  const auto copy = tmp.path / "copy";
  const uid_t me = ::geteuid();
  auto make = [&](const std::string& name, std::size_t size) {
    auto p = tmp.path / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'c');
    return p;
  };

  // Up to the bound the bytes are copied, mode 0600, whatever the source's mode.
  auto full = make("full", kMaxXauthoritySize);
  ASSERT_EQ(::chmod(full.c_str(), 0644), 0);
  ASSERT_TRUE(copy_xauthority(full, me, copy)) << copy_xauthority(full, me, copy).error();
  EXPECT_EQ(test_support::read_file(copy), std::string(kMaxXauthoritySize, 'c'));
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto big = make("big", kMaxXauthoritySize + 1);
  auto target = make("target", 10);
  std::filesystem::create_symlink(target, tmp.path / "link");
  ASSERT_EQ(::mkfifo((tmp.path / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path from;
    uid_t owner;
    std::string error;
  };
  std::vector<Case> cases = {
      {big, me, big.string() + ": larger than 65536 bytes"},
      {tmp.path / "link", me, (tmp.path / "link").string() + ": is a symbolic link"},
      {tmp.path / "fifo", me, (tmp.path / "fifo").string() + ": not a regular file"},
      {tmp.path, me, tmp.path.string() + ": not a regular file"},
      {tmp.path / "absent", me, "open " + (tmp.path / "absent").string() + ": No such file or directory (os error 2)"},
      // Someone else's file is not the session's, even when root could read it.
      {target, me + 1, target.string() + ": owned by uid " + std::to_string(me)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.from.string());
    std::filesystem::remove(copy);
    // A FIFO with no writer must not hold the launch: run it aside and free it if it waits.
    auto done = std::async(std::launch::async, [&] { return copy_xauthority(c.from, c.owner, copy); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      int w = ::open((tmp.path / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "copy waited on " << c.from;
      done.wait();
      if (w >= 0) ::close(w);
      continue;
    }
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
  EXPECT_EQ(test_support::read_file(target), std::string(10, 'c'));
}

TEST(SessionLauncher, WorkerHomeIsAPrivateFolderOfOurs) {
  TempDir tmp;
  ScopedEnv pd("ProgramData", tmp.path.string());
  const auto home = tmp.path / "VelmoraRemote" / "home";
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  };

  auto made = ensure_worker_home();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, home);
  EXPECT_EQ(mode_of(home), 0700u);
  // A wider mode is narrowed, the contents stay.
  std::ofstream(home / "kept") << "x";
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  ASSERT_TRUE(ensure_worker_home());
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_TRUE(std::filesystem::exists(home / "kept"));

  // A link in its place is refused and its target left as it was.
  std::filesystem::remove_all(home);
  std::filesystem::create_directory(tmp.path / "elsewhere");
  ASSERT_EQ(::chmod((tmp.path / "elsewhere").c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(tmp.path / "elsewhere", home);
  auto linked = ensure_worker_home();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), home.string() + ": not a folder");
  EXPECT_EQ(mode_of(tmp.path / "elsewhere"), 0755u);

  // A folder someone else made is not taken over.
  if (::geteuid() == 0) {
    std::filesystem::remove(home);
    std::filesystem::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto foreign = ensure_worker_home();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), home.string() + ": owned by uid 65534");
  }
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

namespace {

// A process whose pid a record may name: /bin/sleep, a child of this test, killed at the end.
struct Sleeper {
  platform::Process p;
  Sleeper() {
    auto started = platform::start_child({.argv = {"/bin/sleep", "600"}});
    EXPECT_TRUE(started) << started.error();
    if (started) p = std::move(*started);
  }
  ~Sleeper() {
    (void)p.terminate();
    (void)p.wait_for_exit(std::chrono::seconds(5));
  }
  pid_t pid() const { return static_cast<pid_t>(p.pid()); }
};

}  // namespace

// A record ends only the process it names (pid, start time, program, uid all the same); every
// record is forgotten after, and one that names nothing running, or nothing at all, harms none.
TEST(ChildRecords, OnlyAProcessMatchingItsRecordIsEnded) {
  TempDir tmp;
  logging::ScopedCapture cap("info");
  ChildRecords records(tmp.path);
  Sleeper left, reused, renamed;
  ASSERT_TRUE(records.add(left.p.pid()));
  auto self = platform::read_process_info("/proc", left.pid());
  ASSERT_TRUE(self) << self.error();
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(tmp.path / name) << text; };
  // The same number, started at another time: the pid has been given to another process since.
  auto r = platform::read_process_info("/proc", reused.pid());
  ASSERT_TRUE(r);
  write(std::to_string(reused.pid()), fmt::format("{} {} {}\n", r->start_time + 1, r->uid, r->exe_name));
  // The same number and start, another program.
  auto n = platform::read_process_info("/proc", renamed.pid());
  ASSERT_TRUE(n);
  write(std::to_string(renamed.pid()), fmt::format("{} {} velmora-input\n", n->start_time, n->uid));
  write(std::to_string(gone_pid()), fmt::format("{} 0 velmora-input\n", self->start_time));
  write("not-a-pid", "1 0 sleep\n");
  write("12", "garbage");

  auto ended = records.end_left_over(std::chrono::seconds(5));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].pid, left.pid());
  EXPECT_FALSE(left.p.is_running());
  EXPECT_TRUE(reused.p.is_running());
  EXPECT_TRUE(renamed.p.is_running());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  const auto lines = cap.short_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                fmt::format("INFO velmora_host::session_launcher: Ended PID {} (sleep) left by an earlier instance",
                            left.pid())),
      lines.end());
}

// Records of children that have ended are dropped as new ones come, so a long-lived host keeps
// as many records as it has children running.
TEST(ChildRecords, AnAddDropsTheRecordsOfEndedChildren) {
  TempDir tmp;
  ChildRecords records(tmp.path);
  auto first = std::make_unique<Sleeper>();
  const auto first_pid = first->pid();
  ASSERT_TRUE(records.add(first->p.pid()));
  first.reset();
  Sleeper second;
  ASSERT_TRUE(records.add(second.p.pid()));
  EXPECT_FALSE(std::filesystem::exists(tmp.path / std::to_string(first_pid)));
  auto text = test_support::read_file(tmp.path / std::to_string(second.pid()));
  auto info = platform::read_process_info("/proc", second.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(text, fmt::format("{} 0 sleep\n", info->start_time));
  EXPECT_FALSE(records.add(gone_pid()));
}
