#pragma once
// What the port tests share: the scripted STUN responder, UDP sockets on loopback addresses and
// the captured log lines of the GameStream host.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/setup.h"
#include "test_support/child_process.h"

namespace gamestream_host::testing {

// stun_responder.py: every command answers with one line.
class StunResponder {
 public:
  StunResponder();
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::uint16_t impostor_port() const { return impostor_port_; }
  boost::asio::ip::udp::endpoint endpoint() const;
  // "reply good", "silent", "replay"; false when it did not answer "ok".
  bool command(const std::string& line);
  int requests();

 private:
  test_support::ChildProcess child_;
  std::uint16_t port_ = 0;
  std::uint16_t impostor_port_ = 0;
};

// An address and port as the tests write them.
inline boost::asio::ip::udp::endpoint ep(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

// A UDP socket bound to `ip` on an ephemeral port.
boost::asio::ip::udp::socket bound_udp(boost::asio::io_context& io, const char* ip = "127.0.0.1");

// The messages of the captured events at `level`.
std::vector<std::string> messages(logging::ScopedCapture& cap, logging::Level level);

}  // namespace gamestream_host::testing

namespace gamestream_host::testing {

// A network namespace of the test's own (loopback only, up) named after a prefix and the pid,
// so that the fixed GameStream ports bound inside collide with nothing else on the machine.
class Netns {
 public:
  explicit Netns(const std::string& prefix);
  ~Netns();
  // Empty when the namespace exists; else why not (no root, no ip).
  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  // Runs f on a thread inside the namespace; threads it starts (a run time's) are inside too.
  void run(const std::function<void()>& f);
  // argv run inside the namespace (ip netns exec); its output.
  std::string exec(std::vector<std::string> argv);

 private:
  std::string name_;
  std::string failure_;
};

}  // namespace gamestream_host::testing
