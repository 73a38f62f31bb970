#pragma once
// What the GameStream benchmarks share: the host output's record (fixed keys, FEC 20 %) and a
// UDP socket bound on loopback.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "gamestream_host/media_datagrams.h"

namespace bench {

inline stream_output::GameStreamOutputConfig host_output_config(bool fec) {
  stream_output::GameStreamOutputConfig c;
  for (std::size_t i = 0; i < 16; ++i) {
    c.video_key.bytes[i] = static_cast<std::uint8_t>(i + 1);
    c.audio_key.bytes[i] = static_cast<std::uint8_t>(i + 101);
    c.iv.bytes[i] = static_cast<std::uint8_t>(i * 3);
  }
  c.fec_enabled = fec;
  c.multi_block_fec = true;
  c.fec_parity_percent = 20;
  return c;
}

// A UDP socket on 127.0.0.1 and a free port, which goes to *port.
inline int loopback_udp_socket(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace bench
