#pragma once
// The relay's listener: plain HTTP and WebSocket on loopback, or HTTPS and WSS with a certificate.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay_state.h"

namespace relay {

struct ServerOptions {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port; the chosen one is printed on stdout
  std::string cert_file;   // PEM chain; enables TLS
  std::string key_file;    // PEM key; defaults to cert_file
  // Besides the user who started it, the users whose programs on this machine it serves; a
  // local peer of any other user is refused.
  std::vector<uid_t> peer_uids;
  std::string run_as;  // the user it runs as once bound (root is needed only to bind)
  Options state;
};

// Serves until SIGINT or SIGTERM. Prints "velmora-relay listening on <url>" once bound.
int run_server(const ServerOptions& options);

}  // namespace relay
