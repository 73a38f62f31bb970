// Plays the capture helper (started as ".../velmora-capture") and the input helper (started as
// ".../velmora-input") for the capture receiver's tests. Driven by files in $ProgramData:
//   helper-starts            each start appends "<name> <pid> <args...>"
//   mode                     "idle": serve no socket at all (someone else may)
//   stream-<n>.bin           what the n-th frame client (from 1) gets, else stream.bin: chunks
//                            of [u32 length][u32 delay ms][bytes], each written with one write;
//                            the connection is then closed, or held open when the file "hold"
//                            exists. Without a stream file the connection is held open.
//   control-delay            milliseconds to wait before serving the control socket
//   control-<pid>.log        each control record: "<conn> <type> <p1> <p2> <steady µs>"
//   input-<pid>.log          each input record, the same way
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "input_helper/input_event_record.h"
#include "input_helper/input_socket.h"
#include "platform/local_socket.h"
#include "platform/paths.h"

namespace ls = platform::local_socket;
namespace fs = std::filesystem;

namespace {

fs::path data_dir() {
  const char* pd = std::getenv("ProgramData");
  return pd ? fs::path(pd) : fs::path("/tmp");
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}

long long steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs every 16-byte record of each client, one client at a time: each message of a seqpacket
// socket (a longer or shorter one is "bad"), each 16 bytes of a stream.
[[noreturn]] void serve_records(const std::string& name, const fs::path& log, ls::Kind kind) {
  auto server = ls::Server::listen(platform::runtime_path(name), {.kind = kind, .single_client = true});
  if (!server) std::exit(3);
  for (int conn_no = 1;; ++conn_no) {
    auto c = server->accept();
    if (!c) std::exit(4);
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      std::size_t n = 16;
      if (kind == ls::Kind::stream) {
        if (!c->read_exact(std::span(buf.data(), n))) break;
      } else {
        auto got = c->read_some(buf);
        if (!got || *got == 0) break;
        n = *got;
      }
      auto r = input_helper::decode(std::span(buf.data(), n));
      std::ofstream out(log, std::ios::app);
      if (r)
        out << conn_no << ' ' << int(r->event_type) << ' ' << r->param1 << ' ' << r->param2 << ' ' << steady_us()
            << '\n';
      else
        out << conn_no << " bad " << n << '\n';
    }
  }
}

[[noreturn]] void serve_frames(const std::string& name) {
  auto server = ls::Server::listen(platform::runtime_path(name), {.kind = ls::Kind::stream, .single_client = true});
  if (!server) std::exit(3);
  const auto dir = data_dir();
  for (int conn_no = 1;; ++conn_no) {
    auto c = server->accept();
    if (!c) std::exit(4);
    auto file = dir / ("stream-" + std::to_string(conn_no) + ".bin");
    if (!fs::exists(file)) file = dir / "stream.bin";
    bool hold = !fs::exists(file) || fs::exists(dir / "hold");
    if (fs::exists(file)) {
      const std::string s = read_all(file);
      for (std::size_t at = 0; at + 8 <= s.size();) {
        const auto len = le32(s, at), delay = le32(s, at + 4);
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!c->write_all({reinterpret_cast<const std::uint8_t*>(s.data() + at + 8), len})) break;
        at += 8 + len;
      }
    }
    if (hold) {
      std::uint8_t b[16];
      while (true) {
        auto n = c->read_some(b);
        if (!n || *n == 0) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::path(argv[0]).filename().string();
  std::string channel;
  std::string line = self + " " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    line += std::string(" ") + argv[i];
    if (std::strcmp(argv[i], "--channel") == 0 && i + 1 < argc) channel = argv[i + 1];
  }
  const auto dir = data_dir();
  { std::ofstream(dir / "helper-starts", std::ios::app) << line << "\n"; }
  if (read_all(dir / "mode").starts_with("idle")) {
    for (;;) ::pause();
  }
  const std::string pid = std::to_string(::getpid());
  if (self == "velmora-input")
    serve_records("VelmoraInput-" + channel, dir / ("input-" + pid + ".log"), input_helper::kInputSocketKind);
  std::thread([&] {
    const auto delay = read_all(dir / "control-delay");
    if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
    serve_records("VelmoraCaptureControl-" + channel, dir / ("control-" + pid + ".log"), ls::Kind::seqpacket);
  }).detach();
  serve_frames("VelmoraCapture-" + channel);
}
