#pragma once
// A helper process (aiortc, the browser bridge, a viewer) spoken to in lines of
// "<kind> <hex payload>", and the hex of those lines.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.h"

namespace test_support {

inline std::string hex_encode(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string hex_decode(const std::string& h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(v(h[i]) << 4 | v(h[i + 1]));
  return out;
}

class PeerProcess {
 public:
  using Handler = std::function<void(const std::string& kind, const std::string& payload)>;
  // Throws when the program cannot be started; the handler runs on a reader thread of its own.
  PeerProcess(std::vector<std::string> argv, Handler handler)
      : handler_(std::move(handler)), child_(std::move(argv), {.quiet_stderr = false, .terminate = false}) {
    if (!child_.started()) throw std::runtime_error("cannot start the peer program");
    reader_ = std::thread([this] {
      while (auto line = child_.read_line(std::chrono::hours(1))) {
        auto sp = line->find(' ');
        handler_(line->substr(0, sp), sp == std::string::npos ? "" : hex_decode(line->substr(sp + 1)));
      }
    });
  }
  // Asks the peer to quit and gives it two seconds before it is killed.
  ~PeerProcess() {
    send("quit", "");
    child_.stop();
    reader_.join();
  }
  void send(const std::string& kind, const std::string& payload) {
    child_.write_line(kind + " " + hex_encode(payload));
  }

 private:
  Handler handler_;
  ChildProcess child_;
  std::thread reader_;
};

}  // namespace test_support
