#pragma once
// What the port tests share: the scripted STUN responder, UDP sockets on loopback addresses and
// the captured log lines of the GameStream host.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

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

// A UDP socket bound to `ip` on an ephemeral port.
boost::asio::ip::udp::socket bound_udp(boost::asio::io_context& io, const char* ip = "127.0.0.1");

// The messages of the captured events at `level`.
std::vector<std::string> messages(logging::ScopedCapture& cap, logging::Level level);

}  // namespace gamestream_host::testing
