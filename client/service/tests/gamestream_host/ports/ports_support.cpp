#include "ports_support.h"

#include <cstdlib>
#include <sstream>

namespace gamestream_host::testing {

namespace {
std::vector<std::string> responder_argv() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return {"/usr/bin/python3",
          std::string(src ? src : ".") + "/client/service/tests/gamestream_host/ports/stun_responder.py"};
}
}  // namespace

StunResponder::StunResponder() : child_(responder_argv()) {
  auto ready = child_.expect("ready ", std::chrono::seconds(15));
  if (!ready) return;
  std::istringstream in(*ready);
  in >> port_ >> impostor_port_;
}

boost::asio::ip::udp::endpoint StunResponder::endpoint() const {
  return {boost::asio::ip::make_address("127.0.0.1"), port_};
}

bool StunResponder::command(const std::string& line) {
  if (!child_.write_line(line)) return false;
  auto reply = child_.read_line();
  return reply && *reply == "ok";
}

int StunResponder::requests() {
  if (!child_.write_line("count")) return -1;
  auto reply = child_.expect("count ");
  return reply ? std::atoi(reply->c_str()) : -1;
}

boost::asio::ip::udp::socket bound_udp(boost::asio::io_context& io, const char* ip) {
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4());
  s.bind({boost::asio::ip::make_address(ip), 0});
  return s;
}

std::vector<std::string> messages(logging::ScopedCapture& cap, logging::Level level) {
  std::vector<std::string> out;
  for (auto& e : cap.sink().events())
    if (e.level == level) out.push_back(e.message);
  return out;
}

}  // namespace gamestream_host::testing

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "platform/command_runner.h"

namespace gamestream_host::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

base::Result<platform::CommandResult> run_command(const std::vector<std::string>& argv) {
  platform::SystemRunner r;
  return r.run(argv, {.timeout = std::chrono::seconds(20)});
}

}  // namespace

Netns::Netns(const std::string& prefix) : name_(prefix + std::to_string(::getpid())) {
  if (::geteuid() != 0) {
    failure_ = "needs root: network namespaces";
    return;
  }
  (void)run_command({kIp, "netns", "del", name_});  // left by a killed run
  for (auto& cmd : std::vector<std::vector<std::string>>{{kIp, "netns", "add", name_},
                                                         {kIp, "-n", name_, "link", "set", "lo", "up"}}) {
    auto out = run_command(cmd);
    if (!out || !out->success()) {
      failure_ = "cannot set up a namespace: " + (out ? out->stderr_text : out.error());
      return;
    }
  }
}

Netns::~Netns() {
  if (failure_.empty()) (void)run_command({kIp, "netns", "del", name_});
}

void Netns::run(const std::function<void()>& f) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    f();
  });
  t.join();
}

std::string Netns::exec(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
  auto out = run_command(argv);
  if (!out) return "run failed: " + out.error();
  return out->stdout_text + out->stderr_text;
}

}  // namespace gamestream_host::testing
