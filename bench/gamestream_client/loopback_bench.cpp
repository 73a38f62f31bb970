// The GameStream client's reception worker fed over loopback by a sender process: 1080p60 at
// 20 Mbit/s (41,666-byte frames, 36 data + 8 parity shards with 20 % FEC), packetised, FEC-coded
// and sealed by the host's own send_video_frame, replayed paced at 60 frames a second with 2 % of
// the datagrams dropped. Beside it, in the same run and with the same datagrams and drops, a
// reference loop that only receives them (recvmmsg, 256 a batch) and opens each with OpenSSL's
// EVP AES-128-GCM. Runs alternate; each prints whole-process CPU (user + system of this process,
// every thread; the sender is a child and not counted) per frame sent. Ours checks every frame
// the worker hands over against the frame the host was given.
//   velmora_gamestream_client_loopback [frames per run, 120] [rounds, 5] [ours | reference: only that
//   loop, for a profiler]

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../common/gamestream_host_config.h"
#include "gamestream_host/media_datagrams.h"
#include "gamestream_host/video_packetizer.h"
#include "runtime/runtime.h"
#include "gamestream_video_receiver.h"
#include "built_paths.h"

namespace {

using namespace stream_output;
using boost::asio::ip::make_address;

constexpr std::size_t kFrameBytes = 20000000 / 8 / 60;  // 41,666
constexpr std::int64_t kFrameUs = 16667;
constexpr double kLoss = 0.02;

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto tv = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}
// This thread's CPU: ours splits the process's into the session side and the worker.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
double switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw + u.ru_nivcsw);
}
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> frame_payload(std::uint32_t index) {
  std::mt19937 rng(index);
  std::vector<std::uint8_t> b(kFrameBytes);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

GameStreamOutputConfig config() { return bench::host_output_config(true); }

struct Datagram {
  std::uint32_t frame;
  std::vector<std::uint8_t> bytes;
};

// The host's datagrams for frames 1..n (frame 1 a key frame), caught on a loopback sink.
std::vector<Datagram> host_datagrams(std::uint32_t frames) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  boost::asio::ip::udp::socket sink{rt.context(), {make_address("127.0.0.1"), 0}};
  auto sender = std::make_shared<UdpSocket>(rt.context(), boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  int big = 8 << 20;
  ::setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ::setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  GameStreamOutput out;
  auto c = config();
  c.client_endpoint = sink.local_endpoint();
  log_fec_active(out, c);
  auto cell = std::make_shared<PeerCell>();
  cell->set(sink.local_endpoint());
  (void)split_output(out, sender, sender, cell, cell);
  std::vector<Datagram> all;
  std::vector<std::uint8_t> buf(2048);
  for (std::uint32_t f = 1; f <= frames; ++f) {
    const auto payload = frame_payload(f);
    auto r = rt.block_on(send_video_frame(out, VideoFrameIn{payload, std::uint64_t(f) * kFrameUs, f, f == 1}));
    if (!r) {
      std::fprintf(stderr, "send_video_frame: %s\n", r.error().c_str());
      std::exit(1);
    }
    for (;;) {
      const auto n = ::recv(sink.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      all.push_back({f, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
    }
  }
  return all;
}

// Which datagrams the sender drops this round: the same for both loops of a round.
std::vector<bool> drops(std::size_t count, std::uint32_t round) {
  std::mt19937 rng(1000 + round);
  std::bernoulli_distribution lose(kLoss);
  std::vector<bool> d(count);
  for (std::size_t i = 0; i < count; ++i) d[i] = lose(rng);
  return d;
}

// The sender: one child forked before any run (the process has one thread then), so that no
// run pays for a fork or for copying the pages a fresh fork shares. Each run sends it the port
// and the round; it replays that round's datagrams (less the dropped) from `fd` to
// 127.0.0.1:port, each frame's in one sendmmsg burst at its 60 Hz point, and answers one byte.
struct Sender {
  pid_t pid = -1;
  int command = -1;  // to the child: port, round
  int done = -1;     // from the child: one byte a run
};

struct SenderRun {
  std::uint32_t port;
  std::uint32_t round;
};

void replay(int fd, std::uint16_t port, const std::vector<Datagram>& dgs, const std::vector<bool>& dropped) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<mmsghdr> msgs(dgs.size());
  std::vector<iovec> iovs(dgs.size());
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  std::size_t i = 0;
  while (i < dgs.size()) {
    const std::uint32_t f = dgs[i].frame;
    std::size_t n = 0;
    for (; i < dgs.size() && dgs[i].frame == f; ++i) {
      if (dropped[i]) continue;
      iovs[n] = {const_cast<std::uint8_t*>(dgs[i].bytes.data()), dgs[i].bytes.size()};
      msgs[n] = mmsghdr{};
      msgs[n].msg_hdr.msg_name = &to;
      msgs[n].msg_hdr.msg_namelen = sizeof to;
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    for (std::size_t done = 0; done < n;) {
      const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r <= 0) _exit(2);
      done += static_cast<std::size_t>(r);
    }
    t.tv_nsec += kFrameUs * 1000;
    if (t.tv_nsec >= 1000000000) {
      t.tv_nsec -= 1000000000;
      ++t.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
  }
}

Sender start_sender(int fd, const std::vector<Datagram>& dgs) {
  int command[2], done[2];
  if (::pipe(command) != 0 || ::pipe(done) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(command[0]);
    ::close(done[1]);
    return Sender{pid, command[1], done[0]};
  }
  ::close(command[1]);
  ::close(done[0]);
  SenderRun run{};
  while (::read(command[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run)) {
    replay(fd, static_cast<std::uint16_t>(run.port), dgs, drops(dgs.size(), run.round));
    const char one = 1;
    if (::write(done[1], &one, 1) != 1) _exit(3);
  }
  _exit(0);
}

void send_run(Sender& s, std::uint16_t port, std::uint32_t round) {
  const SenderRun run{port, round};
  if (::write(s.command, &run, sizeof run) != static_cast<ssize_t>(sizeof run)) {
    std::fprintf(stderr, "sender gone\n");
    std::exit(1);
  }
}

// Whether this run's datagrams are all sent.
bool sender_done(Sender& s) {
  pollfd p{s.done, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char one = 0;
  if (::read(s.done, &one, 1) != 1) {
    std::fprintf(stderr, "sender failed\n");
    std::exit(1);
  }
  return true;
}

void stop_sender(Sender& s) {
  ::close(s.command);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  ::close(s.done);
}

struct Result {
  double cpu_ms = 0, wall_ms = 0, switches = 0, main_ms = 0;
  std::size_t frames = 0, datagrams = 0;
};

constexpr double kTailMs = 100;

// When the sender's last frame is due.
double sendMs(const std::vector<Datagram>& dgs) { return dgs.empty() ? 0 : dgs.back().frame * kFrameUs / 1000.0; }  // after the sender ends: what is still queued

// Ours: the reception worker with its thread, the session side acknowledging on this thread.
Result run_ours(Sender& sender, std::uint32_t round, std::uint16_t senderPort, const std::vector<Datagram>& dgs,
                const std::vector<std::vector<std::uint8_t>>& payloads, const QString& nativeLibrary) {
  QObject context;
  app::GameStreamVideoReceiver::Init init;
  init.hostAddress = "127.0.0.1";
  init.videoPort = senderPort;
  const auto c = config();
  std::memcpy(init.sessionKey.data(), c.video_key.data(), 16);
  std::memcpy(init.iv.data(), c.iv.data(), 16);
  init.nativeLibraryPath = nativeLibrary;
  Result r;
  std::unique_ptr<app::GameStreamVideoReceiver> receiver;
  std::size_t wrong = 0;
  app::GameStreamVideoReceiver::Events events;
  events.frame = [&](const app::GameStreamVideoHandoffDispatch& d) {
    const auto f = d.frame.frameIndex;
    if (f < 1 || f > payloads.size() || *d.frame.data != payloads[f - 1]) ++wrong;
    ++r.frames;
    receiver->acknowledge(d.id, true);
  };
  const double cpu0 = cpu_ms(), wall0 = now_ms(), sw0 = switches(), main0 = thread_cpu_ms();
  receiver = app::GameStreamVideoReceiver::start(init, &context, events);
  if (!receiver) {
    std::fprintf(stderr, "the reception worker did not start\n");
    std::exit(1);
  }
  send_run(sender, receiver->localPort(), round);
  double doneAt = 0;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (doneAt == 0 && sender_done(sender)) doneAt = now_ms();
    if (doneAt != 0 && now_ms() - doneAt > kTailMs) QCoreApplication::exit(0);
  });
  // Both loops look for the sender's end only once its last frame is due: no extra wakes while
  // the frames come.
  QTimer::singleShot(static_cast<int>(sendMs(dgs)), &poll, [&] { poll.start(); });
  QCoreApplication::exec();
  receiver->stop();
  r.cpu_ms = cpu_ms() - cpu0;
  r.switches = switches() - sw0;
  r.main_ms = thread_cpu_ms() - main0;
  r.wall_ms = now_ms() - wall0;
  receiver.reset();
  QCoreApplication::processEvents();
  if (wrong) {
    std::fprintf(stderr, "%zu frames differ from the frames sent\n", wrong);
    std::exit(1);
  }
  return r;
}

// The reference: receive and open, nothing else.
Result run_reference(Sender& sender, std::uint32_t round, const std::vector<Datagram>& dgs) {
  std::uint16_t port = 0;
  const int rx = bench::loopback_udp_socket(&port);
  int size = 8388608;  // as the worker's
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  constexpr int kBatch = 256;
  std::vector<std::uint8_t> bufs(kBatch * 2048), plain(2048);
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  sockaddr_in from[kBatch]{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs.data() + i * 2048, 2048};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
  }
  const auto c = config();
  Result r;
  std::size_t bad = 0;
  const double cpu0 = cpu_ms(), wall0 = now_ms(), sw0 = switches();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, c.video_key.data(), nullptr);
  send_run(sender, port, round);
  double doneAt = 0;
  const double due = now_ms() + sendMs(dgs);
  for (;;) {
    pollfd p{rx, POLLIN, 0};
    const double left = due - now_ms();
    ::poll(&p, 1, left > 10 ? static_cast<int>(left) : 10);
    for (;;) {
      for (auto& m : msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      const int n = ::recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const std::uint8_t* d = static_cast<const std::uint8_t*>(iov[i].iov_base);
        const int body = static_cast<int>(msgs[i].msg_len) - 32;
        const std::uint32_t f = std::uint32_t(d[4] | d[5] << 8 | d[6] << 16 | std::uint32_t(d[7]) << 24);
        const std::uint16_t pk = std::uint16_t(d[2] | d[3] << 8);
        const auto nonce = video_nonce(c.iv, f, pk);
        int outl = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(ctx, nullptr, &outl, d, 16);
        EVP_DecryptUpdate(ctx, plain.data(), &outl, d + 16, body);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(d + 16 + body));
        if (EVP_DecryptFinal_ex(ctx, plain.data() + outl, &outl) != 1) ++bad;
        ++r.datagrams;
      }
    }
    if (doneAt == 0 && sender_done(sender)) doneAt = now_ms();
    if (doneAt != 0 && now_ms() - doneAt > kTailMs) break;
  }
  EVP_CIPHER_CTX_free(ctx);
  r.cpu_ms = cpu_ms() - cpu0;
  r.switches = switches() - sw0;
  r.wall_ms = now_ms() - wall0;
  ::close(rx);
  if (bad) {
    std::fprintf(stderr, "%zu datagrams did not open\n", bad);
    std::exit(1);
  }
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t frames = argc > 1 ? std::uint32_t(std::atoi(argv[1])) : 120;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  const auto dgs = host_datagrams(frames);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::uint32_t f = 1; f <= frames; ++f) payloads.push_back(frame_payload(f));
  std::uint16_t senderPort = 0;
  const int fd = bench::loopback_udp_socket(&senderPort);
  Sender sender = start_sender(fd, dgs);
  QCoreApplication app(argc, argv);
  const QString native = QString::fromUtf8(VELMORA_NATIVE_LIBRARY);
  std::printf("%zu datagrams for %u frames (%.1f a frame), %.0f %% dropped\n", dgs.size(), frames,
              double(dgs.size()) / frames, kLoss * 100);
  std::vector<double> ours, ref, oursWall, refWall;
  for (int round = 0; round < rounds; ++round) {
    const auto dropped = drops(dgs.size(), std::uint32_t(round));
    // Deliverable frames: each loses at most its parity count.
    std::size_t expected = 0, sent = 0;
    for (std::size_t i = 0; i < dgs.size();) {
      const auto f = dgs[i].frame;
      std::size_t lost = 0, n = 0;
      for (; i < dgs.size() && dgs[i].frame == f; ++i, ++n) lost += dropped[i];
      sent += n - lost;
      expected += lost <= n - (kFrameBytes + kShardPayload - 1) / kShardPayload;
    }
    const bool oursFirst = round % 2 == 0;
    Result o, rf;
    if (only == "ours" || only == "reference") {
      if (only == "ours") o = run_ours(sender, std::uint32_t(round), senderPort, dgs, payloads, native);
      else rf = run_reference(sender, std::uint32_t(round), dgs);
      std::printf("round %d: %.1f us/frame CPU\n", round, (o.cpu_ms + rf.cpu_ms) * 1000 / frames);
      continue;
    }
    if (oursFirst) o = run_ours(sender, std::uint32_t(round), senderPort, dgs, payloads, native);
    rf = run_reference(sender, std::uint32_t(round), dgs);
    if (!oursFirst) o = run_ours(sender, std::uint32_t(round), senderPort, dgs, payloads, native);
    std::printf("round %d: ours %.1f us/frame CPU (session thread %.1f), %.1f context switches/frame (%zu/%zu frames "
                "checked); reference %.1f us/frame CPU, %.1f switches/frame (%zu/%zu datagrams)\n",
                round, o.cpu_ms * 1000 / frames, o.main_ms * 1000 / frames, o.switches / frames, o.frames, expected,
                rf.cpu_ms * 1000 / frames, rf.switches / frames, rf.datagrams, sent);
    if (o.frames != expected || rf.datagrams != sent) {
      std::fprintf(stderr, "frames or datagrams missing\n");
      return 1;
    }
    ours.push_back(o.cpu_ms * 1000 / frames);
    ref.push_back(rf.cpu_ms * 1000 / frames);
    oursWall.push_back(o.wall_ms);
    refWall.push_back(rf.wall_ms);
  }
  stop_sender(sender);
  if (!only.empty()) return 0;
  std::printf("median of %d: reception worker %.1f us CPU/frame (wall %.0f ms a run), recvmmsg + OpenSSL open %.1f us "
              "CPU/frame (wall %.0f ms a run), ratio %.2f\n",
              rounds, median(ours), median(oursWall), median(ref), median(refWall), median(ours) / median(ref));
  return 0;
}
