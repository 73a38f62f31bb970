// The velmora-host program itself: each verb's output and exit code, and the service mode as
// systemd runs it (a notify socket of the test's own, in a network namespace of its own so the
// firewall rule lands there).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/command_runner.h"
#include "test_support.h"
#include "test_support/spawn.h"
#include "built_paths.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using namespace std::chrono_literals;

bool can_unshare_net();

namespace {

const std::string kExe = VELMORA_HOST_EXE;

struct Outcome {
  int code = -1;
  std::string out, err;
};

class Verbs : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path units = tmp.path / "units";
  fs::path logs = tmp.path / "VelmoraRemote" / "logs";

  void SetUp() override { fs::create_directories(units); }

  std::vector<std::string> env() const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "ProgramData=" + tmp.path.string(),
            "VELMORA_SYSTEMD_UNIT_DIR=" + units.string(),
            "VELMORA_SYSTEMCTL=/bin/true",
            "NO_COLOR=1",
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/velmora-test-bus"};
  }

  // own_netns: a verb that changes the firewall; as root it runs in a network namespace of its own
  // (the caller checks that one can be made), so that the machine's rules stay as they are.
  Outcome run(std::vector<std::string> args, bool own_netns = false) {
    platform::SystemRunner runner;
    platform::CommandOptions opt;
    opt.env = env();
    opt.timeout = std::chrono::seconds(20);
    args.insert(args.begin(), kExe);
    if (own_netns && ::geteuid() == 0) args.insert(args.begin(), {"/usr/bin/unshare", "-n"});
    auto r = runner.run(args, opt);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    return {r->exit_code.value_or(-1), r->stdout_text, r->stderr_text};
  }

  std::vector<fs::path> log_files(const std::string& prefix) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(logs, ec))
      if (e.path().filename().string().rfind(prefix + ".", 0) == 0) out.push_back(e.path());
    return out;
  }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out_file = "/dev/null") {
  return test_support::spawn(args, env, {.stdout_file = out_file});
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s))
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t pos = 0;
  for (auto& p : parts) {
    pos = text.find(p, pos);
    if (pos == std::string::npos) return false;
    pos += p.size();
  }
  return true;
}

}  // namespace

TEST_F(Verbs, InstallTwiceThenUninstallTwice) {
  auto first = run({"install"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with("VelmoraHostService installed successfully\n")) << first.out;
  EXPECT_NE(first.out.find("Service installed: VelmoraHostService"), std::string::npos);
  EXPECT_NE(first.out.find("\x1b["), std::string::npos);  // colour, NO_COLOR notwithstanding
  const auto unit = test_support::read_file(units / "VelmoraHostService.service");
  EXPECT_NE(unit.find("\nExecStart=" + fs::canonical(kExe).string() + "\n"), std::string::npos) << unit;

  auto second = run({"install", "--extra", "args"});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with("Error: ")) << second.err;
  EXPECT_NE(second.err.find("already exists"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("successfully"), std::string::npos);
  EXPECT_EQ(test_support::read_file(units / "VelmoraHostService.service"), unit);
  EXPECT_EQ(std::distance(fs::directory_iterator(units), fs::directory_iterator()), 1);

  // Uninstall deletes our firewall table too.
  if (::geteuid() == 0 && !can_unshare_net()) GTEST_SKIP() << "cannot make a network namespace";
  auto removed = run({"uninstall"}, true);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(removed.out.ends_with("VelmoraHostService uninstalled successfully\n")) << removed.out;
  EXPECT_FALSE(fs::exists(units / "VelmoraHostService.service"));
  auto again = run({"uninstall"}, true);
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("Error: ")) << again.err;
}

TEST_F(Verbs, DisplayDriverVerbsKeepTheSettingsFileAndAlwaysSucceed) {
  const auto file = tmp.path / "VirtualDisplayDriver" / "vdd_settings.xml";
  // Before any install there is no file, and uninstall does not make one.
  auto early = run({"vdd-uninstall"});
  EXPECT_EQ(early.code, 0);
  EXPECT_TRUE(in_order(early.out, {"WARN", "velmora_host::vdd", "VDD set count 0: read " + file.string() + ": ",
                                   "VDD uninstall routine completed\n"}))
      << early.out;
  EXPECT_FALSE(fs::exists(file));

  auto in = run({"vdd-install"});
  EXPECT_EQ(in.code, 0);
  EXPECT_TRUE(in_order(in.out, {"VDD device node setup failed: no virtual display driver exists on this system",
                                "VDD monitor count reset to 0 (idle)", "VDD install routine completed\n"}))
      << in.out;
  EXPECT_TRUE(in.out.ends_with("VDD install routine completed\n")) << in.out;
  const auto text = test_support::read_file(file);
  EXPECT_NE(text.find("<monitors><count>0</count></monitors>"), std::string::npos) << text;

  { std::ofstream(file, std::ios::binary) << "<x><count> 3 </count><y/></x>"; }
  auto un = run({"vdd-uninstall"});
  EXPECT_EQ(un.code, 0);
  EXPECT_TRUE(in_order(
      un.out, {"INFO", "velmora_host::vdd", "VDD monitor count set to 0", "VDD uninstall routine completed\n"}))
      << un.out;
  EXPECT_TRUE(un.out.ends_with("VDD uninstall routine completed\n")) << un.out;
  EXPECT_EQ(test_support::read_file(file), "<x><count>0</count><y/></x>");
}

TEST_F(Verbs, ServiceModeOutsideSystemdFails) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Install"}, {"-install"}, {"--Worker"}, {"x"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: The service process could not connect to the service controller")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(log_files("velmora-host-svc.log").size(), 1u);
}

TEST_F(Verbs, WorkerModeLogsToItsOwnFile) {
  auto e = env();
  pid_t pid = spawn({kExe, "--worker"}, e);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test_support::eventually([&] {
    auto files = log_files("velmora-host.log");
    return !files.empty() && test_support::read_file(files[0]).find("Velmora Host worker starting (user session)...") !=
                                 std::string::npos;
  }));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_TRUE(log_files("velmora-host-svc.log").empty());
}

bool can_unshare_net() {
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::geteuid() != 0) return false;
  platform::SystemRunner probe;
  auto ns = probe.run({"/usr/bin/unshare", "-n", "/bin/true"});
  return ns && ns->success();
}

TEST_F(Verbs, ConsoleModeAddsTheRuleThenRunsTheWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (!can_unshare_net()) GTEST_SKIP() << "cannot make a network namespace";
  const auto out = tmp.path / "stdout";
  pid_t pid = spawn({"/usr/bin/unshare", "-n", kExe, "run"}, env(), out.string());
  ASSERT_GT(pid, 0);
  std::string text;
  test_support::eventually([&] {
    text = test_support::read_file(out);
    return text.find("Firewall inbound rule") != std::string::npos;
  });
  EXPECT_TRUE(in_order(
      text, {"Velmora Host running in console mode (worker logic)...", "Firewall inbound rule registered for "}))
      << text;
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A stop signal that comes while the console mode is still setting up waits for it, rather than
// ending the process by the signal's default action.
TEST_F(Verbs, ConsoleModeStoppedDuringStartUpExitsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (!can_unshare_net()) GTEST_SKIP() << "cannot make a network namespace";
  const auto out = tmp.path / "stdout";
  pid_t pid = spawn({"/usr/bin/unshare", "-n", kExe, "run"}, env(), out.string());
  ASSERT_GT(pid, 0);
  // The first line is out before the firewall rule is made: signal the program there.
  ASSERT_TRUE(test_support::eventually(
      [&] { return test_support::read_file(out).find("running in console mode") != std::string::npos; }));
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0) << test_support::read_file(out);
}

TEST_F(Verbs, ServiceModeUnderSystemdReportsReadyAndStopsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (!can_unshare_net()) GTEST_SKIP() << "cannot make a network namespace";

  const auto sock_path = tmp.path / "notify";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto receive = [&](const std::string& want) {
    for (int i = 0; i < 20; ++i) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) continue;
      char buf[512];
      auto n = ::recv(sock, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, n).find(want) != std::string::npos) return true;
    }
    return false;
  };

  auto e = env();
  e.push_back("NOTIFY_SOCKET=" + sock_path.string());
  // unshare executes the program in place, so the pid is the service's.
  pid_t pid = spawn({"/usr/bin/unshare", "-n", kExe}, e);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(receive("READY=1"));
  // Stopped once the first turn has tried a launch.
  test_support::eventually([&] {
    auto files = log_files("velmora-host-svc.log");
    return !files.empty() && test_support::read_file(files[0]).find("Failed to launch worker") != std::string::npos;
  });
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(receive("STOPPING=1"));
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(sock);

  auto files = log_files("velmora-host-svc.log");
  ASSERT_EQ(files.size(), 1u);
  auto text = test_support::read_file(files[0]);
  EXPECT_TRUE(in_order(text,
                       {
                           "INFO velmora_host: VelmoraHostService starting...",
                           "INFO velmora_host::firewall: Firewall inbound rule registered for ",
                           "INFO velmora_host: VelmoraHostService is running",
                           "WARN velmora_host: Failed to launch worker: No active console session found — "
                           "retrying in 5s",
                           "INFO velmora_host: Stop/Shutdown received — stopping service",
                           "INFO velmora_host: VelmoraHostService stopped",
                       }))
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}
