#include "test_support/pulse_server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "test_support/eventually.h"

namespace test_support {

using namespace std::chrono_literals;

bool PulseServer::available() {
  return access(kPulse, X_OK) == 0 && access(kPactl, X_OK) == 0 && access(kParec, X_OK) == 0;
}

std::optional<std::vector<std::string>> PulseServer::run(std::vector<std::string> argv) {
  ChildOptions o;
  o.pipe_stdin = false;
  ChildProcess p(std::move(argv), o);
  std::vector<std::string> lines;
  while (auto line = p.read_line(5s)) lines.push_back(*line);
  auto status = p.wait(5s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return lines;
}

PulseServer::PulseServer(std::string sink) : sink_(std::move(sink)) {
  if (!available()) return;
  auto home = dir_.path / "home";
  auto runtime = dir_.path / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  // Another user reaches neither the socket (in folders only we enter) nor, without our cookie
  // (in our private home), the server: it admits our own uid and the cookie's holders.
  chmod(dir_.path.c_str(), 0700);
  chmod(runtime.c_str(), 0700);
  const std::string socket = (runtime / "native").string();
  env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home.string()));
  env_.emplace_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime.string()));
  env_.emplace_back(std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + socket));
  env_.emplace_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt));
  ChildOptions o;
  o.pipe_stdin = false;
  o.pipe_stdout = false;
  o.quiet_stdout = true;
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kPulse, "--system=false", "-n", "--daemonize=no", "--exit-idle-time=-1",
                               "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr", "-L",
                               "module-native-protocol-unix auth-anonymous=0 socket=" + socket},
      o);
  if (!daemon_->started() || !eventually([] { return run({kPactl, "info"}).has_value(); }, 10s, 50ms)) return;
  ready_ = run({kPactl, "load-module", "module-null-sink", "sink_name=" + sink_, "rate=48000", "channels=2"}) &&
           run({kPactl, "set-default-sink", sink_});
}

PulseServer::~PulseServer() { daemon_.reset(); }

PulseServer::Recording::Recording(const PulseServer& server, const std::string& name)
    : path_(server.folder() / (name + ".wav")) {
  ChildOptions o;
  o.pipe_stdin = false;
  o.pipe_stdout = false;
  o.quiet_stdout = true;
  parec_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kParec, "-d", server.sink() + ".monitor", "--format=s16le", "--rate=48000",
                               "--channels=2", "--latency-msec=20", "--file-format=wav", path_.string()},
      o);
}

std::size_t PulseServer::Recording::frames() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  return ec || size < 44 ? 0 : static_cast<std::size_t>(size - 44) / 4;
}

std::vector<std::int16_t> PulseServer::Recording::stop() {
  parec_->stop();  // SIGTERM: parec closes the file
  std::ifstream f(path_, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
  // The samples follow the "data" chunk's header; its size may not have been written.
  std::vector<std::int16_t> samples;
  for (std::size_t i = 12; i + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + i + 4, 4);
    if (std::memcmp(bytes.data() + i, "data", 4) == 0) {
      const std::size_t start = i + 8, n = (bytes.size() - start) / 2;
      samples.resize(n);
      std::memcpy(samples.data(), bytes.data() + start, n * 2);
      break;
    }
    i += 8 + size + (size & 1);
  }
  return samples;
}

}  // namespace test_support
