#pragma once
// The relay's listener: plain HTTP and WebSocket on loopback, or HTTPS and WSS with a certificate.

#include <cstdint>
#include <string>

#include "relay_state.h"

namespace relay {

struct ServerOptions {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port; the chosen one is printed on stdout
  std::string cert_file;   // PEM chain; enables TLS
  std::string key_file;    // PEM key; defaults to cert_file
  Options state;
};

// Serves until SIGINT or SIGTERM. Prints "velmora-relay listening on <url>" once bound.
int run_server(const ServerOptions& options);

}  // namespace relay
