#pragma once
// A helper process (aiortc, the browser bridge) spoken to in lines of "<kind> <hex payload>".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rtc::test {

inline std::string hex_encode(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string hex_decode(const std::string& h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(v(h[i]) << 4 | v(h[i + 1]));
  return out;
}

class PeerProcess {
 public:
  using Handler = std::function<void(const std::string& kind, const std::string& payload)>;
  PeerProcess(std::vector<std::string> argv, Handler handler) : handler_(std::move(handler)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = read(from_child_, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          auto sp = line.find(' ');
          handler_(line.substr(0, sp), sp == std::string::npos ? "" : hex_decode(line.substr(sp + 1)));
        }
      }
    });
  }
  ~PeerProcess() {
    send("quit", "");
    close(to_child_);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      usleep(20000);
    }
    if (pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(from_child_);
  }
  void send(const std::string& kind, const std::string& payload) {
    std::lock_guard lk(m_);
    std::string line = kind + " " + hex_encode(payload) + "\n";
    (void)!write(to_child_, line.data(), line.size());
  }

 private:
  Handler handler_;
  pid_t pid_ = 0;
  int to_child_ = -1, from_child_ = -1;
  std::thread reader_;
  std::mutex m_;
};

}  // namespace rtc::test
