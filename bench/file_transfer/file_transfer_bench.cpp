// Download throughput of a 20 MB file: socat copying it (the yardstick), our direct TCP port,
// and the `file` data channel between two of our own peer connections (our receiver); then the
// client's file service downloading the same file through the host's handlers, over the direct
// route ("vs_socat") and over the data channel ("vs_receiver"). As root the run moves into a
// network namespace of its own with a veth pair, since the client takes no loopback address for
// the direct route; socat and the port are reached on the same veth address.
// The host's headers before Qt's: they use "slots" as a name.
#include "host_file_peer.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "file_server/file_server.h"
#include "file_transfer/file_transfer.h"
#include "rtc/asio.h"
#include "runtime/runtime.h"
#include "streaming/callbacks.h"
#include "test_support/child_process.h"
#include "test_support/rtc_peer.h"
#include "test_support/temp_dir.h"

#include "messages/json.h"
#include "in_app_file_service.h"

namespace {

constexpr std::size_t kFileBytes = 20u << 20;
// The address everything is reached on: the veth's in a namespace of our own, else loopback.
std::string g_address = "127.0.0.1";

struct Shared {
  Shared() {
    std::string content(kFileBytes, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    path = (dir.path / "big.bin").string();
    std::ofstream(path, std::ios::binary) << content;
    files = std::make_shared<file_transfer::ConsoleFiles>([] { return std::optional<uid_t>(::geteuid()); });
  }
  test_support::TempDir dir{"velmora-bench"};
  std::string path;
  // Never destroyed: the process clock it depends on is a static that may go first at exit.
  runtime::Runtime& rt = *new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 2});
  file_transfer::SharedConsoleFiles files;
  double socat_bps = 0;
  double receiver_bps = 0;
  double client_channel_bps = 0;
};
Shared& shared() {
  static Shared s;
  return s;
}

int connect_loopback(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, g_address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}
std::size_t read_to_end(int fd) {
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, g_address.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Wall-clock speed of a whole loop, for the ratios.
struct Wall {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double bps(std::size_t bytes) const {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return secs > 0 ? static_cast<double>(bytes) / secs : 0;
  }
};
void ratio(benchmark::State& state, double bps) {
  if (shared().socat_bps > 0) state.counters["vs_socat"] = bps / shared().socat_bps;
}

void BM_SocatLoopback(benchmark::State& state) {
  auto& s = shared();
  const std::uint16_t port = free_port();
  // Right to left: each accepted connection gets the file, opened afresh in socat's child.
  test_support::ChildProcess socat(
      {"/usr/bin/socat", "-U", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork,bind=" + g_address,
       "OPEN:" + s.path + ",rdonly"},
      {.pipe_stdin = false, .pipe_stdout = false, .quiet_stdout = true});
  std::size_t bytes = 0;
  Wall wall;
  for (auto _ : state) bytes += read_to_end(connect_loopback(port));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  s.socat_bps = wall.bps(bytes);
}

void BM_DirectTcpPort(benchmark::State& state) {
  auto& s = shared();
  file_server::start(s.rt.executor(), s.files);
  auto ep = file_server::advertised_endpoint();
  if (!ep) {
    state.SkipWithError("file server did not start");
    return;
  }
  std::string hs = ep->token + "\x02";
  hs += static_cast<char>(s.path.size() >> 8);
  hs += static_cast<char>(s.path.size() & 0xFF);
  hs += s.path + std::string(8, '\0');
  std::size_t bytes = 0;
  Wall wall;
  for (auto _ : state) {
    int fd = connect_loopback(ep->port);
    (void)!::write(fd, hs.data(), hs.size());
    bytes += read_to_end(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ratio(state, wall.bps(bytes));
}

// Our receiver: the other peer's end of `file`, which asks for the file and counts the bytes.
void BM_FileChannelLoopback(benchmark::State& state) {
  auto& s = shared();
  auto api = rtc::Api::with_defaults();
  auto host = api.new_peer_connection({}, rtc::asio_executor(s.rt.executor())).value();
  auto viewer = api.new_peer_connection({}, rtc::asio_executor(s.rt.executor())).value();
  // Candidates wait until both descriptions are set, then flow directly.
  struct Trickle {
    std::mutex m;
    bool ready = false;
    std::vector<rtc::IceCandidateInit> held;
  };
  auto to_host = std::make_shared<Trickle>(), to_viewer = std::make_shared<Trickle>();
  auto trickle = [](rtc::PeerConnection& from, std::weak_ptr<rtc::PeerConnection> to, std::shared_ptr<Trickle> t) {
    from.on_ice_candidate([to, t](std::optional<rtc::IceCandidateInit> c) {
      auto pc = to.lock();
      if (!pc || !c) return;
      std::lock_guard l(t->m);
      if (!t->ready) {
        t->held.push_back(*c);
        return;
      }
      pc->add_ice_candidate(*c, [](base::Status) {});
    });
  };
  auto flush = [](rtc::PeerConnection& pc, Trickle& t) {
    std::lock_guard l(t.m);
    t.ready = true;
    for (auto& c : t.held) pc.add_ice_candidate(c, [](base::Status) {});
    t.held.clear();
  };
  trickle(*host, viewer, to_viewer);
  trickle(*viewer, host, to_host);
  auto channel = host->create_data_channel("file").value();
  auto uploads = std::make_shared<runtime::AsyncMutex<std::map<std::string, file_transfer::UploadRecord>>>();
  auto downloads =
      std::make_shared<runtime::AsyncMutex<std::map<std::string, std::shared_ptr<file_transfer::DownloadRecord>>>>();
  file_transfer::FileChannelSetup setup;
  setup.uploads = uploads;
  setup.downloads = downloads;
  setup.files = s.files;
  streaming::install_file_channel_callbacks(channel, file_transfer::FileChannelKind::Main, s.rt.executor(),
                                            file_transfer::make_file_channel_handlers(setup), "bench", downloads,
                                            uploads);
  // Shared with the callbacks, which may still run while the connections close.
  struct Rx {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<rtc::DataChannel> remote;
    std::size_t received = 0;
    bool complete = false, open = false;
  };
  auto rx = std::make_shared<Rx>();
  viewer->on_data_channel([rx](std::shared_ptr<rtc::DataChannel> ch) {
    ch->on_message([rx](rtc::DataChannelMessage msg) {
      std::lock_guard l(rx->m);
      if (!msg.is_string) {
        rx->received += msg.data.size() - 40;
      } else if (msg.text().find("transfer_complete") != std::string_view::npos ||
                 msg.text().find("transfer_error") != std::string_view::npos) {
        rx->complete = true;
        rx->cv.notify_all();
      }
    });
    ch->on_open([rx] {
      std::lock_guard l(rx->m);
      rx->open = true;
      rx->cv.notify_all();
    });
    std::lock_guard l(rx->m);
    rx->remote = ch;
  });
  auto offer = test_support::create_offer(*host).value();
  (void)test_support::set_local(*host, offer);
  (void)test_support::set_remote(*viewer, offer);
  auto answer = test_support::create_answer(*viewer).value();
  (void)test_support::set_local(*viewer, answer);
  (void)test_support::set_remote(*host, answer);
  flush(*viewer, *to_viewer);
  flush(*host, *to_host);
  {
    std::unique_lock l(rx->m);
    if (!rx->cv.wait_for(l, std::chrono::seconds(30), [&] { return rx->open && rx->remote; })) {
      state.SkipWithError("channel did not open");
      l.unlock();
      host->close();
      viewer->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
  }
  std::size_t bytes = 0;
  int n = 0;
  Wall wall;
  for (auto _ : state) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", ++n);
    {
      std::lock_guard l(rx->m);
      rx->received = 0;
      rx->complete = false;
    }
    (void)rx->remote->send_text("{\"remote_path\":\"" + s.path + "\",\"transfer_id\":\"" + id +
                                "\",\"type\":\"download_request\"}");
    std::unique_lock l(rx->m);
    rx->cv.wait_for(l, std::chrono::seconds(120), [&] { return rx->complete; });
    bytes += rx->received;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ratio(state, wall.bps(bytes));
  s.receiver_bps = wall.bps(bytes);
  {
    std::lock_guard l(rx->m);
    rx->remote.reset();
  }
  std::promise<void> a, b;
  host->close([&] { a.set_value(); });
  viewer->close([&] { b.set_value(); });
  a.get_future().wait_for(std::chrono::seconds(5));
  b.get_future().wait_for(std::chrono::seconds(5));
}

// The client's file service: FileTransferNotifier::downloadFile of the same file into a fresh
// folder each time, with the host's own handlers at the other end of a data channel.
void clientDownloads(benchmark::State& state, bool direct) {
  auto& s = shared();
  if (direct) file_server::start(s.rt.executor(), s.files);
  app::Clock clock;
  app::testing::HostFilePeer host("file-bulk", direct ? file_transfer::TcpOfferJob([](const std::string& viewer) {
                                    return file_server::build_tcp_transfer_info(viewer);
                                  })
                                                      : file_transfer::TcpOfferJob());
  auto files = std::make_shared<app::FileTransferNotifier>("bench", clock);
  if (auto failed = host.connect(files); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  files->setDirectTcpUnavailable(!direct);
  QTemporaryDir into;
  std::size_t bytes = 0;
  bool failed = false;
  Wall wall;
  for (auto _ : state) {
    auto down = files->downloadFile(QString::fromStdString(s.path), into.path());
    app::testing::pump([&] { return down.done(); }, std::chrono::seconds(120));
    if (!down.done() || !down.get().ok()) {
      failed = true;
      break;
    }
    state.PauseTiming();
    bytes += static_cast<std::size_t>(QFile(into.filePath("big.bin")).size());
    QFile::remove(into.filePath("big.bin"));
    state.ResumeTiming();
  }
  if (failed) {
    state.SkipWithError("the download failed");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double bps = wall.bps(bytes);
  if (direct) {
    ratio(state, bps);
    if (files->directTcpUnavailable()) state.SkipWithError("the direct route was not taken");
  } else {
    s.client_channel_bps = bps;
    if (s.receiver_bps > 0) state.counters["vs_receiver"] = bps / s.receiver_bps;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_ClientDirectTcp(benchmark::State& state) { clientDownloads(state, true); }
void BM_ClientFileChannel(benchmark::State& state) { clientDownloads(state, false); }

// Offer, answer and candidates between two of the app's peers on the Qt loop; each side's
// candidates wait until it has the other's description.
struct AppPeerPair {
  std::shared_ptr<app::SessionPeer> host, viewer;
  bool hostReady = false, viewerReady = false;
  std::vector<app::SessionIceCandidate> toHost, toViewer;

  app::Future<base::Status> connect() {
    host->onIceCandidate = [this](std::optional<app::SessionIceCandidate> c) {
      if (!c) return;
      if (viewerReady)
        (void)viewer->addIceCandidate(*c);
      else
        toViewer.push_back(*c);
    };
    viewer->onIceCandidate = [this](std::optional<app::SessionIceCandidate> c) {
      if (!c) return;
      if (hostReady)
        (void)host->addIceCandidate(*c);
      else
        toHost.push_back(*c);
    };
    auto offering = host->createOffer();
    VR_CO_TRY(QString offer, offering);
    auto setOffer = host->setLocalDescription(rtc::SdpType::Offer, offer);
    VR_CO_TRY_STATUS(setOffer);
    auto applyOffer = viewer->setRemoteDescription(rtc::SdpType::Offer, offer);
    VR_CO_TRY_STATUS(applyOffer);
    viewerReady = true;
    for (const auto& c : toViewer) (void)viewer->addIceCandidate(c);
    auto answering = viewer->createAnswer();
    VR_CO_TRY(QString answer, answering);
    auto setAnswer = viewer->setLocalDescription(rtc::SdpType::Answer, answer);
    VR_CO_TRY_STATUS(setAnswer);
    auto applyAnswer = host->setRemoteDescription(rtc::SdpType::Answer, answer);
    VR_CO_TRY_STATUS(applyAnswer);
    hostReady = true;
    for (const auto& c : toHost) (void)host->addIceCandidate(c);
    co_return base::ok();
  }
};

// The in-app host's file service on a data channel of its own, downloaded by the client's file service;
// "vs_host_service" is its speed over the same download from the host service's handlers.
void BM_InAppFileChannel(benchmark::State& state) {
  auto& s = shared();
  app::Clock clock;
  auto factory = app::makeRtcSessionPeerFactory(std::make_shared<const rtc::Api>(rtc::Api::with_defaults()));
  auto hostPeer = factory->create({});
  auto viewerPeer = factory->create({});
  if (!hostPeer.ok() || !viewerPeer.ok()) {
    state.SkipWithError("no peer connection");
    return;
  }
  AppPeerPair pair{*hostPeer, *viewerPeer};
  // file-bulk, as the host service's side of the comparison offers it: the viewer then waits for no dedicated one.
  auto made = pair.host->createDataChannel(QStringLiteral("file-bulk"), {});
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  std::shared_ptr<app::SessionDataChannel> channel = *made;
  auto service = std::make_shared<app::InAppFileService>(
      clock, [&] { return channel.get(); }, []() -> base::Result<std::string> { return std::string("/tmp"); });
  channel->onTextMessage = [&](const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    auto m = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (m.ok()) service->handleText(channel.get(), m.value());
  };
  auto files = std::make_shared<app::FileTransferNotifier>("bench", clock);
  files->setDirectTcpUnavailable(true);
  pair.viewer->onDataChannel = [&](std::shared_ptr<app::SessionDataChannel> ch) { files->setFileChannel(ch); };
  auto up = pair.connect();
  if (!app::testing::pump([&] { return up.done() && channel->isOpen(); }, std::chrono::seconds(30)) || !up.get().ok()) {
    state.SkipWithError("the channel did not open");
    return;
  }
  QTemporaryDir into;
  std::size_t bytes = 0;
  Wall wall;
  for (auto _ : state) {
    auto down = files->downloadFile(QString::fromStdString(s.path), into.path());
    app::testing::pump([&] { return down.done(); }, std::chrono::seconds(120));
    if (!down.done() || !down.get().ok()) {
      state.SkipWithError("the download failed");
      return;
    }
    state.PauseTiming();
    bytes += static_cast<std::size_t>(QFile(into.filePath("big.bin")).size());
    QFile::remove(into.filePath("big.bin"));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (s.client_channel_bps > 0) state.counters["vs_host_service"] = wall.bps(bytes) / s.client_channel_bps;
  auto a = pair.host->close();
  auto b = pair.viewer->close();
  app::testing::pump([&] { return a.done() && b.done(); }, std::chrono::seconds(5));
}

// As root: a network namespace with lo and a veth pair; the bench runs on its first address.
bool ownNamespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip link add fb0 type veth peer name fb1 && "
             "ip addr add 10.77.8.1/24 dev fb0 && ip addr add 10.77.8.2/24 dev fb1 && "
             "ip link set fb0 up && ip link set fb1 up && ip route add default dev fb0") == 0;
}

}  // namespace

// In this order: socat's speed is the yardstick of the direct routes, our receiver's of the
// client's data channel.
BENCHMARK(BM_SocatLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DirectTcpPort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClientDirectTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FileChannelLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Both ends and the WebRTC threads are in this process: its CPU, not the calling thread's.
BENCHMARK(BM_ClientFileChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_InAppFileChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

int main(int argc, char** argv) {
  // Before any thread: a namespace is per thread until then.
  const bool isolated = ownNamespace();
  if (isolated)
    g_address = "10.77.8.1";
  else
    std::fprintf(stderr, "not root or no namespace: loopback only; the client's direct route is skipped\n");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
