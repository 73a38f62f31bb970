#include "web_testing.h"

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

std::string make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "velmora-web-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + argv[1]);
}

std::string source_dir() {
  const char* s = std::getenv("VELMORA_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace

TestCa::TestCa(std::string san) : dir(make_temp_dir()) {
  ca_file = dir + "/ca.pem";
  cert_file = dir + "/server.pem";
  key_file = dir + "/server.key";
  const std::string ossl = "/usr/bin/openssl";
  run({ossl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=Velmora Test CA", "-keyout", dir + "/ca.key", "-out", ca_file});
  run({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=test server",
       "-keyout", key_file, "-out", dir + "/server.csr"});
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=" << san << "\n";
  run({ossl, "x509", "-req", "-in", dir + "/server.csr", "-CA", ca_file, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext.cnf", "-out", cert_file});
}

TestCa::~TestCa() { remove_tree(dir); }

ScriptedServer::ScriptedServer(std::vector<std::string> extra) : dir_(make_temp_dir()) {
  log_ = dir_ + "/requests.log";
  std::string portfile = dir_ + "/port";
  std::string script = source_dir() + "/client/common/web/tests/scripted_server.py";
  std::vector<std::string> argv{"/usr/bin/python3", script, portfile, log_};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start scripted_server.py");
  for (int i = 0; i < 200 && !fs::exists(portfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(portfile);
  if (!(in >> port_)) throw std::runtime_error("scripted_server.py did not start");
}

ScriptedServer::~ScriptedServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  remove_tree(dir_);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace web::testing
