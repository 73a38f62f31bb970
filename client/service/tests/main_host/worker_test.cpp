// The stop-service thread on the paused clock, the relaunch poller's end when the service stops,
// and the worker body's order of start-up.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "file_server/file_server.h"
#include "host/launched_helpers.h"
#include "host/main_task.h"
#include "host_control/control_server.h"
#include "streaming/hooks.h"
#include "streaming/peers.h"
#include "logging/setup.h"
#include "main_host/service.h"
#include "main_host/sleeper.h"
#include "main_host/stop_service.h"
#include "main_host/unit_install.h"
#include "platform/recording_runner.h"
#include "rtc/asio.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"
#include "test_support.h"
#include "../../src/main_host/worker.h"
#include "../../src/main_host/worker_wiring.h"

namespace main_host {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) { return test_support::eventually(pred, std::chrono::seconds(10)); }

TEST(StopServiceThread, StopsTheUnitAfter300msAndExitsZeroFiveSecondsLaterWhateverItReported) {
  for (int code : {0, 5}) {
    base::PausedClock clock;
    const auto t0 = base::Clock::steady_now();
    auto runner = std::make_shared<platform::RecordingRunner>();
    std::atomic<std::int64_t> ran_at_ms{-1};
    runner->set_handler([&](const std::vector<std::string>&) -> base::Result<platform::CommandResult> {
      ran_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::steady_now() - t0).count();
      platform::CommandResult r;
      r.exit_code = code;
      return r;
    });
    auto sleeper = std::make_shared<ClockSleeper>();
    std::atomic<int> exit_code{-1};
    std::atomic<std::int64_t> exit_at_ms{-1};
    ASSERT_TRUE(stop_service(runner, sleeper, [&](int c) {
      exit_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::steady_now() - t0).count();
      exit_code = c;
    }));
    ASSERT_TRUE(eventually([&] { return sleeper->sleeping() == 1; }));
    clock.advance(299ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran_at_ms.load(), -1) << "not before 300 ms";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return ran_at_ms >= 0 && sleeper->sleeping() == 1; }));
    EXPECT_EQ(ran_at_ms.load(), 300);
    clock.advance(4999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(exit_code.load(), -1);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return exit_code >= 0; }));
    EXPECT_EQ(exit_code.load(), 0) << "systemctl exit " << code;
    EXPECT_EQ(exit_at_ms.load(), 5300);
    auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{systemctl_path(), "stop", "VelmoraHostService.service"}));
  }
}

struct PendingRelaunch final : ServiceExtensions {
  bool relaunch_viewer() override {
    ++attempts;
    return false;
  }
  std::atomic<int> attempts{0};
};

TEST(RelaunchPoller, AServiceStoppedWhileARelaunchIsPendingEndsThePollerAtItsNextAttempt) {
  base::PausedClock clock;
  auto sleeper = std::make_shared<ClockSleeper>();
  auto ext = std::make_shared<PendingRelaunch>();
  SERVICE_RUNNING = true;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    relaunch_viewer_poller(ext, sleeper);
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return sleeper->sleeping() == 1; }));
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return ext->attempts == 1 && sleeper->sleeping() == 1; }));
  SERVICE_RUNNING = false;
  clock.advance(2s);
  t.join();
  EXPECT_EQ(ext->attempts, 2);
  SERVICE_RUNNING = true;
}

class WorkerBodyTest : public ::testing::Test {
 protected:
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::vector<std::string> steps;
  std::mutex mu;
  void note(std::string s) {
    std::lock_guard l(mu);
    steps.push_back(std::move(s));
  }
};

TEST_F(WorkerBodyTest, FileServerThenRestoreThenControlPortAndABindErrorEndsTheWorker) {
  WorkerMembers parts;
  parts.start_file_server = [this]() -> runtime::Task<void> {
    note("file server");
    co_return;
  };
  parts.load_and_refresh = [this]() -> runtime::Task<std::optional<messages::AlwaysOnConfig>> {
    note("load and refresh");
    co_return messages::AlwaysOnConfig{"https://relay.example", "a", "r", "desk"};
  };
  parts.auto_start_always_on = [this](messages::AlwaysOnConfig c) -> runtime::Task<void> {
    note("restore " + c.device_name + " " + c.signaling_url);
    co_return;
  };
  parts.serve_control_port = [this]() -> runtime::Task<base::Status> {
    note("control port");
    co_return base::Err("Address already in use (os error 98)");
  };
  rt.block_on(run_worker(parts));
  EXPECT_EQ(steps, (std::vector<std::string>{"file server", "load and refresh", "restore desk https://relay.example",
                                             "control port"}));
  EXPECT_EQ(capture.short_lines().back(),
            "ERROR velmora_host: Velmora Host worker error: Address already in use (os error 98)");
}

TEST_F(WorkerBodyTest, NoStoredConfigStartsNoHost) {
  WorkerMembers parts;
  parts.load_and_refresh = []() -> runtime::Task<std::optional<messages::AlwaysOnConfig>> { co_return std::nullopt; };
  parts.auto_start_always_on = [this](messages::AlwaysOnConfig) -> runtime::Task<void> {
    note("restore");
    co_return;
  };
  parts.serve_control_port = []() -> runtime::Task<base::Status> { co_return base::ok(); };
  rt.block_on(run_worker(parts));
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(capture.short_lines().back(), "INFO velmora_host: Velmora Host worker stopped normally");
}

// The worker's stop signal while the control port serves: the port's task ends and the worker
// stops normally, ending the helpers its capture run launched (that run ends with the port's
// task, before its own stop sequence).
TEST_F(WorkerBodyTest, AStopSignalWhileThePortServesEndsTheWorkerNormally) {
  struct Helper final : host::LaunchedProcess {
    std::uint32_t pid() const override { return 4242; }
    bool is_running() override { return alive; }
    base::Status terminate() override {
      alive = false;
      return base::ok();
    }
    bool alive = true;
  };
  auto helper = std::make_shared<Helper>();
  host::launched_helpers().add(helper);
  WorkerMembers parts;
  std::promise<std::function<void()>> stop_fn;
  parts.serve_control_port = [this]() -> runtime::Task<base::Status> {
    note("control port");
    co_await runtime::sleep(std::chrono::hours(1));
    co_return base::Err("not reached");
  };
  parts.watch_stop_signal = [&](std::function<void()> stop) { stop_fn.set_value(std::move(stop)); };
  // The signal comes once the port is served (a signal before that is kept pending by the mask).
  std::thread signaller([this, f = stop_fn.get_future()]() mutable {
    auto stop = f.get();
    (void)eventually([&] {
      std::lock_guard l(mu);
      return !steps.empty();
    });
    stop();
  });
  rt.block_on(run_worker(parts));
  signaller.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"control port"}));
  EXPECT_EQ(capture.short_lines().back(), "INFO velmora_host: Velmora Host worker stopped normally");
  EXPECT_FALSE(helper->alive) << "the input helper outlived the worker's stop";
  EXPECT_EQ(host::launched_helpers().size(), 0u);
}

// A blocking client of the control port: little-endian u32 length, then the JSON body.
class ControlClient {
 public:
  explicit ControlClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~ControlClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  std::optional<std::string> ask(const std::string& body, std::chrono::milliseconds limit = 5s) {
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    frame += body;
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return std::nullopt;
    std::string head;
    if (!read_exact(4, limit, head)) return std::nullopt;
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    std::string reply;
    if (!read_exact(len, limit, reply)) return std::nullopt;
    return reply;
  }

 private:
  bool read_exact(std::size_t n, std::chrono::milliseconds limit, std::string& out) {
    out.clear();
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
      char buf[4096];
      auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

struct ControlPortFixture : ::testing::Test {
  logging::ScopedCapture capture{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<test_support::FakeSessions> sessions = std::make_shared<test_support::FakeSessions>();
  std::shared_ptr<platform::RecordingRunner> runner = std::make_shared<platform::RecordingRunner>();
  std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>();
  std::atomic<int> exit_code{-1};
  std::optional<runtime::JoinHandle<void>> server;
  std::uint16_t port = 0;

  WorkerWiring wiring() {
    WorkerWiring w;
    w.sessions = sessions;
    w.runner = runner;
    w.sleeper = sleeper;
    w.exit_process = [this](int c) { exit_code = c; };
    w.seams = std::make_shared<host::WorkerSeams>();
    w.files = file_transfer::ConsoleFiles::from_sessions(sessions);
    return w;
  }

  // Serves `state` on an ephemeral loopback port.
  void serve(host_control::ControlServerState state) {
    boost::asio::ip::tcp::acceptor acceptor(rt.executor());
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    server.emplace(rt.spawn(host_control::accept_loop(std::move(state), std::move(acceptor))));
  }
  void TearDown() override {
    if (server) server->abort();
  }
};

// ShutdownService through the worker's real hosting: the reply at once, then the stop thread
// with the worker's runner: systemctl stop after 300 ms, exit 0 five seconds after it returned.
TEST_F(ControlPortFixture, ShutdownServiceRunsTheStopThreadWithTheWorkersRunner) {
  base::PausedClock clock;
  serve(worker_control_state(wiring()));
  ControlClient c(port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask(R"("ShutdownService")"), R"("Pong")");
  ASSERT_TRUE(eventually([&] { return sleeper->sleeping() == 1; }));
  EXPECT_TRUE(runner->calls().empty());
  clock.advance(300ms);
  ASSERT_TRUE(eventually([&] { return runner->calls().size() == 1 && sleeper->sleeping() == 1; }));
  EXPECT_EQ(runner->calls()[0], (std::vector<std::string>{systemctl_path(), "stop", "VelmoraHostService.service"}));
  EXPECT_EQ(exit_code.load(), -1);
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return exit_code >= 0; }));
  EXPECT_EQ(exit_code.load(), 0);
}

// Nothing hosted yet: the status and viewer commands answer from the real hosting object.
TEST_F(ControlPortFixture, StatusCommandsAnswerWithNoHostRunning) {
  serve(worker_control_state(wiring()));
  ControlClient c(port);
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask(R"("Ping")"), R"("Pong")");
  EXPECT_EQ(c.ask(R"("GetWebRtcStatus")"),
            R"({"WebRtcStatus":{"connected":false,"viewer_connected":false,"connection_code":null,"device_id":null}})");
  EXPECT_EQ(c.ask(R"("ListViewers")"), R"({"Viewers":{"viewers":[]}})");
  EXPECT_EQ(c.ask(R"("StopWebRtc")"), R"("WebRtcStopped")");
}

TEST_F(ControlPortFixture, TheConsoleUserIsTheActiveSessionsUser) {
  auto state = worker_control_state(wiring());
  EXPECT_EQ(state.console_uid(), std::nullopt);
  sessions->add(platform::SessionInfo{"c1", std::nullopt, ":0", "", ""});
  sessions->set_active("c1");
  EXPECT_EQ(state.console_uid(), std::nullopt) << "a session whose user is unknown";
  sessions->add(platform::SessionInfo{"c2", 1000, ":0", "", ""});
  sessions->set_active("c2");
  EXPECT_EQ(state.console_uid(), std::optional<uid_t>(1000));
  ASSERT_TRUE(state.open_input);
}

// The direct file port is ephemeral: once the worker's file server has bound it, the worker adds
// it to the firewall table's set of TCP ports, through the worker's runner.
TEST_F(ControlPortFixture, TheFileServersPortJoinsTheFirewallTable) {
  auto members = worker_members(wiring());
  ASSERT_TRUE(members.start_file_server);
  rt.block_on(members.start_file_server());
  auto port = file_server::listening_port();
  ASSERT_TRUE(port);
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls()[0], (std::vector<std::string>{"/usr/sbin/nft", "add", "element", "inet", "velmora_remote",
                                                          "tcp_ports", "{ " + std::to_string(*port) + " }"}));
}

// The session hooks: the last viewer leaving renews the direct file server's capability through
// the teardown of that service, and every file channel gets handlers of its own.
TEST(WorkerSessionHooks, LastViewerRenewsTheCapabilityAndEachFileChannelHasItsOwnHandlers) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto service = host::make_streaming_service(host::WebRtcHost::create("https://relay.example", "", "desk", false),
                                              std::make_shared<std::atomic<bool>>(false));
  service->hooks = worker_session_hooks(*service, "https://relay.example", rt.executor(), nullptr);
  auto teardown = streaming::ViewerTeardown::of(*service);
  ASSERT_TRUE(teardown.on_last_viewer_left);
  // Before the server started there is no capability; afterwards a renewal replaces it.
  rt.block_on([]() -> runtime::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    file_server::start(ex, nullptr);
  }());
  auto before = file_server::advertised_endpoint();
  ASSERT_TRUE(before);
  EXPECT_TRUE(file_server::capability_matches(before->token));
  teardown.on_last_viewer_left();
  EXPECT_FALSE(file_server::capability_matches(before->token));

  const auto& hooks = streaming::hooks_of(*service);
  ASSERT_TRUE(hooks.input);
  ASSERT_TRUE(hooks.upload_diagnostic_logs);
  ASSERT_TRUE(hooks.spawn_clipboard_sync);
  streaming::FileChannelRequest main{streaming::FileChannelKind::Main, "v1", std::nullopt, {}};
  streaming::FileChannelRequest file_only{streaming::FileChannelKind::FileOnly, "v1", std::nullopt, {}};
  auto a = streaming::file_handlers_for(hooks, main);
  auto b = streaming::file_handlers_for(hooks, file_only);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, streaming::file_handlers_or_default(hooks));
}

// Each file channel's handlers know their own kind: only the on-demand companion's channel
// retires that companion when it closes; the main channel's close leaves it.
TEST(WorkerSessionHooks, OnlyTheOnDemandChannelRetiresItsCompanionOnClose) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto service = host::make_streaming_service(host::WebRtcHost::create("https://relay.example", "", "desk", false),
                                              std::make_shared<std::atomic<bool>>(false));
  service->hooks = worker_session_hooks(*service, "https://relay.example", rt.executor(),
                                        file_transfer::ConsoleFiles::from_sessions(nullptr));
  auto pc = rtc::Api().new_peer_connection({}, rtc::asio_executor(rt.executor()));
  ASSERT_TRUE(pc.ok());
  auto peers = service->tables.file_only_peers;
  auto companion_of = [&](const std::string& id) {
    return rt.block_on(
        [](streaming::FileOnlyPeers p, std::string id) -> runtime::Task<std::shared_ptr<rtc::PeerConnection>> {
          auto g = co_await p->lock();
          auto it = g->find(id);
          co_return it == g->end() ? nullptr : it->second.peer_connection;
        }(peers, id));
  };
  rt.block_on([](streaming::FileOnlyPeers p, std::shared_ptr<rtc::PeerConnection> pc) -> runtime::Task<void> {
    auto g = co_await p->lock();
    streaming::CompanionPeer c;
    c.peer_connection = std::move(pc);
    (*g)["v1"] = std::move(c);
  }(peers, *pc));

  const auto& hooks = streaming::hooks_of(*service);
  auto main = streaming::file_handlers_for(hooks, {streaming::FileChannelKind::Main, "v1", std::nullopt, {}});
  rt.block_on(main->on_channel_closed("v1", service->transfers.downloads, service->transfers.uploads));
  EXPECT_EQ(companion_of("v1"), *pc);
  EXPECT_FALSE((*pc)->closed());

  auto on_demand =
      streaming::file_handlers_for(hooks, {streaming::FileChannelKind::OnDemandFileOnly, "v1", std::nullopt, *pc});
  rt.block_on(on_demand->on_channel_closed("v1", service->transfers.downloads, service->transfers.uploads));
  EXPECT_EQ(companion_of("v1"), nullptr);
  EXPECT_TRUE((*pc)->closed());
}

// A one-shot HTTP server on loopback: answers 200 and keeps the request it read.
class OneShotHttp {
 public:
  OneShotHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[8192];
      // Headers, then the body its Content-Length names.
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) != 1) break;
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = got.find("Content-Length: ");
        if (cl == std::string::npos) cl = got.find("content-length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + want) break;
      }
      {
        // Kept before the answer: the client may read the request as soon as it has its reply.
        std::lock_guard l(mu_);
        request_ = std::move(got);
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string request() {
    std::lock_guard l(mu_);
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

// RequestLogs goes to the configured server's origin only: the hook carries the service's own
// signaling URL, so an upload there is posted and one elsewhere is refused before any read.
TEST(WorkerSessionHooks, LogUploadGoesOnlyToTheConfiguredServer) {
  logging::ScopedCapture capture{"info"};
  test_support::TempDir tmp;
  test_support::ScopedEnv program_data{"ProgramData", tmp.path.string()};
  const auto logs = tmp.path / "VelmoraRemote" / "logs";
  std::filesystem::create_directories(logs);
  { std::ofstream(logs / "velmora-host.log") << "worker log line\n"; }
  OneShotHttp server;
  const std::string configured = "http://127.0.0.1:" + std::to_string(server.port());
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto service = host::make_streaming_service(host::WebRtcHost::create(configured, "", "desk", false),
                                              std::make_shared<std::atomic<bool>>(false));
  service->hooks = worker_session_hooks(*service, configured, rt.executor(), nullptr);
  const auto& upload = streaming::hooks_of(*service).upload_diagnostic_logs;
  ASSERT_TRUE(upload);

  rt.block_on(upload("r-foreign", "https://elsewhere.example/api/logs", "tok"));
  const auto lines = capture.short_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("ERROR velmora_host::streaming: Diagnostic log upload refused", 0), 0u) << lines.back();

  rt.block_on(upload("r-1", configured + "/api/logs/upload", "tok"));
  const auto request = server.request();
  EXPECT_EQ(request.rfind("POST /api/logs/upload ", 0), 0u) << request;
  EXPECT_NE(request.find("Bearer tok"), std::string::npos) << request;
  EXPECT_NE(request.find("worker log line"), std::string::npos) << request;
  EXPECT_EQ(capture.short_lines().back(), "INFO velmora_host::streaming: Diagnostic logs uploaded successfully: r-1");
}

}  // namespace
}  // namespace main_host
