#include "web_testing.h"

#include "test_support/eventually.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace web::testing {
namespace fs = std::filesystem;

namespace {

void run(const std::vector<std::string>& argv) {
  test_support::ChildProcess child(argv, {.pipe_stdin = false, .pipe_stdout = false, .quiet_stdout = true});
  if (!child.started()) throw std::runtime_error("spawn");
  auto status = child.wait(std::chrono::minutes(1));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw std::runtime_error("command failed: " + argv[1]);
}

std::string source_dir() {
  const char* s = std::getenv("VELMORA_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace

TestCa::TestCa(std::string san) : dir(tmp_.path.string()) {
  ca_file = dir + "/ca.pem";
  cert_file = dir + "/server.pem";
  key_file = dir + "/server.key";
  const std::string ossl = "/usr/bin/openssl";
  run({ossl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=Velmora Test CA", "-keyout", dir + "/ca.key", "-out", ca_file});
  run({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=test server",
       "-keyout", key_file, "-out", dir + "/server.csr"});
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << san << "\n";
  run({ossl, "x509", "-req", "-in", dir + "/server.csr", "-CA", ca_file, "-CAkey", dir + "/ca.key", "-CAcreateserial",
       "-days", "2", "-extfile", dir + "/ext.cnf", "-out", cert_file});
}

ScriptedServer::ScriptedServer(std::vector<std::string> extra) : dir_(tmp_.path.string()) {
  log_ = dir_ + "/requests.log";
  std::string portfile = dir_ + "/port";
  std::string script = source_dir() + "/client/common/web/tests/scripted_server.py";
  std::vector<std::string> argv{"/usr/bin/python3", script, portfile, log_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  server_.emplace(std::move(argv),
                  test_support::ChildOptions{.pipe_stdin = false, .pipe_stdout = false, .quiet_stderr = false});
  if (!server_->started()) throw std::runtime_error("cannot start scripted_server.py");
  test_support::eventually([&] { return fs::exists(portfile); }, std::chrono::seconds(5),
                           std::chrono::milliseconds(25));
  std::ifstream in(portfile);
  if (!(in >> port_)) throw std::runtime_error("scripted_server.py did not start");
}

std::vector<std::string> ScriptedServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace web::testing
