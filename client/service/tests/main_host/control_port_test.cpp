// Its own test program: it moves into a network namespace of its own, so the fixed control port
// 127.0.0.1:27183 of the velmora-host it starts is free and no other host on the machine answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "test_support.h"
#include "test_support/dev_relay.h"
#include "test_support/spawn.h"
#include "built_paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kExe = VELMORA_HOST_EXE;

bool loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

int connect_control_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(27183);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

bool read_exact(int fd, std::size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buf[4096];
    auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// One request frame (little-endian u32 length, JSON body) and its reply body.
std::optional<std::string> ask(int fd, const std::string& body) {
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame += body;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return std::nullopt;
  std::string head, reply;
  if (!read_exact(fd, 4, head)) return std::nullopt;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  if (!read_exact(fd, len, reply)) return std::nullopt;
  return reply;
}

// `velmora-host run` with the product folder in `dir`, as systemd would start it: no signal
// blocked or ignored, whatever this test inherited.
pid_t start_host(const fs::path& dir, const fs::path& out_file) {
  return test_support::spawn(
      {kExe, "run"},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ProgramData=" + dir.string(), "NO_COLOR=1",
       "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/velmora-test-bus", "HOME=" + dir.string()},
      {.stdout_file = out_file.string(), .stderr_to_stdout = true, .default_signals = true});
}

// Waits for the control port of `pid`; -1 when the program ended or the port never answered.
int wait_for_port(pid_t pid) {
  int fd = -1;
  test_support::eventually(
      [&] {
        fd = connect_control_port();
        return fd >= 0 || ::waitpid(pid, nullptr, WNOHANG) == pid;
      },
      20s);
  return fd;
}

// SIGTERM, then the exit status (SIGKILL after 10 s; -1 then).
int stop_host(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  if (test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

// `velmora-host run` comes up and answers framed requests on its control port; a stored
// configuration is absent, so nothing is hosted and the WebRTC status is the empty one.
TEST(WorkerControlPort, RunAnswersFramedRequestsOnTheControlPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_TRUE(loopback_up());
  test_support::TempDir tmp;
  const fs::path out_file = tmp.path / "out.txt";
  pid_t pid = start_host(tmp.path, out_file);
  ASSERT_GT(pid, 0);
  int fd = wait_for_port(pid);
  ASSERT_GE(fd, 0) << test_support::read_file(out_file);
  EXPECT_EQ(ask(fd, R"("Ping")"), R"("Pong")");
  EXPECT_EQ(ask(fd, R"("GetWebRtcStatus")"),
            R"({"WebRtcStatus":{"connected":false,"viewer_connected":false,"connection_code":null,"device_id":null}})");
  EXPECT_EQ(ask(fd, R"("ListViewers")"), R"({"Viewers":{"viewers":[]}})");
  ::close(fd);

  // SIGTERM is the stop request: the worker ends normally while its port is served.
  const int status = stop_host(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string out = test_support::read_file(out_file);
  EXPECT_NE(out.find("Velmora Host running in console mode"), std::string::npos) << out;
  // The start order: the file server listens before the control port is served.
  const auto files_at = out.find("File transfer TCP server listening on 0.0.0.0:");
  const auto port_at = out.find("Capture server listening on 127.0.0.1:27183");
  EXPECT_NE(files_at, std::string::npos) << out;
  EXPECT_NE(port_at, std::string::npos) << out;
  EXPECT_LT(files_at, port_at) << out;
  EXPECT_NE(out.find("Velmora Host worker stopped normally"), std::string::npos) << out;
}

// The control port's hosting is the real WebRTC host: StartWebRtc registers it at the relay and
// GetWebRtcStatus then shows the connection code the relay gave; StopWebRtc ends the hosting.
TEST(WorkerControlPort, StartWebRtcRegistersAtTheRelayAndStopWebRtcEndsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  ASSERT_TRUE(std::getenv("VELMORA_RELAY")) << "VELMORA_RELAY not set";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_TRUE(loopback_up());
  test_support::DevRelay relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  const std::string& token = relay.token();

  test_support::TempDir tmp;
  const fs::path out_file = tmp.path / "out.txt";
  pid_t pid = start_host(tmp.path, out_file);
  ASSERT_GT(pid, 0);
  int fd = wait_for_port(pid);
  ASSERT_GE(fd, 0) << test_support::read_file(out_file);
  EXPECT_EQ(ask(fd, R"({"StartWebRtc":{"signaling_url":")" + relay.url() + R"(","access_token":")" + token +
                        R"(","device_name":"box"}})"),
            R"("WebRtcStarted")");
  std::string status;
  const bool registered = test_support::eventually(
      [&] {
        status = ask(fd, R"("GetWebRtcStatus")").value_or("");
        return status.find(R"("connection_code":null)") == std::string::npos &&
               status.find(R"("connected":true)") != std::string::npos;
      },
      20s);
  EXPECT_TRUE(registered) << status << "\n" << test_support::read_file(out_file);
  EXPECT_EQ(ask(fd, R"("ListViewers")"), R"({"Viewers":{"viewers":[]}})");
  EXPECT_EQ(ask(fd, R"("StopWebRtc")"), R"("WebRtcStopped")");
  EXPECT_EQ(ask(fd, R"("GetWebRtcStatus")"),
            R"({"WebRtcStatus":{"connected":false,"viewer_connected":false,"connection_code":null,"device_id":null}})");
  ::close(fd);
  const int exit_status = stop_host(pid);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  const std::string out = test_support::read_file(out_file);
  EXPECT_NE(out.find("Registered with signaling server as host"), std::string::npos) << out;
  EXPECT_NE(out.find("WebRTC task terminated"), std::string::npos) << out;
}
