#pragma once
// Test support: a throw-away certificate authority made with the openssl tool, and the scripted
// loopback server (scripted_server.py) started as a child process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace web::testing {

// A temporary folder with ca.pem and a server certificate (server.pem, server.key) for the given
// names; by default "localhost" and 127.0.0.1.
class TestCa {
 public:
  explicit TestCa(std::string san = "DNS:localhost,IP:127.0.0.1");
  ~TestCa();
  std::string dir, ca_file, cert_file, key_file;
};

class ScriptedServer {
 public:
  // extra: "--ws", or "--cert", path, "--key", path.
  explicit ScriptedServer(std::vector<std::string> extra = {});
  ~ScriptedServer();
  int port() const { return port_; }
  // The requests seen so far, one JSON text per line.
  std::vector<std::string> requests() const;

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A fresh temporary folder (removed by the caller).
std::string make_temp_dir();
void remove_tree(const std::string& dir);

}  // namespace web::testing
