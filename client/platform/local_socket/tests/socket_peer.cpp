// Connects to a stream socket, says "pid <its pid>" on stdout and on the socket, then stays
// until its stdin closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/local_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto c = platform::local_socket::connect(argv[1], platform::local_socket::Kind::stream);
  if (!c) {
    std::printf("error %s\n", c.error().c_str());
    return 1;
  }
  std::string hello = "pid " + std::to_string(::getpid());
  (void)c->write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
  std::printf("%s\n", hello.c_str());
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  return 0;
}
