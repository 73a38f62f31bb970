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
