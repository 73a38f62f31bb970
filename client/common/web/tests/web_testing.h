#pragma once
// Test support: a throw-away certificate authority made with the openssl tool, and the scripted
// loopback server (scripted_server.py) started as a child process.

#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace web::testing {

// A temporary folder with ca.pem and a server certificate (server.pem, server.key) for the given
// names; by default "localhost" and 127.0.0.1.
class TestCa {
 public:
  explicit TestCa(std::string san = "DNS:localhost,IP:127.0.0.1");

 private:
  test_support::TempDir tmp_{"velmora-web"};

 public:
  std::string dir, ca_file, cert_file, key_file;
};

class ScriptedServer {
 public:
  // extra: "--ws", or "--cert", path, "--key", path.
  explicit ScriptedServer(std::vector<std::string> extra = {});
  int port() const { return port_; }
  // The requests seen so far, one JSON text per line.
  std::vector<std::string> requests() const;

 private:
  test_support::TempDir tmp_{"velmora-web"};
  std::string dir_, log_;
  std::optional<test_support::ChildProcess> server_;
  int port_ = 0;
};

}  // namespace web::testing
