// What a client sends on one connection to the direct file port: the handshake and what follows
// it, taken by the server's own connection handler over a socket pair. An even first byte puts
// the real capability in front of the rest (a fuzzer cannot guess it); an odd one sends the rest
// as it is. No console user is signed in, so every file operation is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "file_server/file_server.h"
#include "runtime/runtime.h"

namespace {

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return *r;
}

file_transfer::SharedConsoleFiles& files() {
  static auto f = std::make_shared<file_transfer::ConsoleFiles>([] { return std::optional<uid_t>(); });
  return f;
}

std::string& capability() {
  static std::string token;
  return token;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The capability exists once the listener is bound; nothing connects to it.
  file_server::start(rt().executor(), files());
  auto ep = file_server::advertised_endpoint("fuzz");
  if (!ep) std::abort();
  capability() = ep->token;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string sent = (data[0] & 1) == 0 ? capability() : std::string();
  sent.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  boost::asio::ip::tcp::socket server(rt().executor());
  boost::system::error_code ec;
  server.assign(boost::asio::ip::tcp::v4(), pair[0], ec);
  if (ec) std::abort();
  // The whole input waits in the pair before the handler reads: no deadline is ever reached.
  (void)send_all(pair[1], sent);
  ::shutdown(pair[1], SHUT_WR);
  rt().block_on(file_server::handle_connection(std::move(server), "fuzz", files()));
  ::close(pair[1]);
  return 0;
}
