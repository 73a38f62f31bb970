// The control port as a local client sees it: u32 little-endian framed JSON over loopback TCP,
// each command's exact reply, framing limits, the write deadline, concurrent clients and the
// refusal of sockets owned by another user. The hosting behind the commands is a fake.

#include "host_control/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "logging/setup.h"
#include "platform/input/recording.h"
#include "platform/input/system_input.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "runtime/task.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"

using namespace std::chrono_literals;
namespace hc = host_control;

namespace {

struct FakeHosting final : hc::Hosting {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> running{false};
  std::optional<host::WebRtcHostStatus> status;
  std::vector<ipc::ViewerEntry> viewers;
  std::optional<std::string> fast_path_failure;
  std::vector<messages::AlwaysOnConfig> saved;
  std::string codec = "auto";
  std::atomic<int> stop_service_calls{0};
  // When set, stop_webrtc waits until it is released.
  std::shared_ptr<std::atomic<bool>> hold_stop;
  bool gamestream = false;

  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> taken() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  bool webrtc_running() override { return running; }
  runtime::Task<std::optional<std::string>> launch_webrtc(hc::WebRtcKind kind, std::string url,
                                                          std::optional<std::string> token, std::string name) override {
    note(fmt::format("launch {} {} {} {}", int(kind), url, token.value_or("-"), name));
    running = true;
    co_return fast_path_failure;
  }
  runtime::Task<void> stop_webrtc(std::string reason) override {
    note("stop " + reason);
    while (hold_stop && *hold_stop) co_await runtime::yield_now();
    running = false;
  }
  runtime::Task<std::optional<host::WebRtcHostStatus>> webrtc_status() override { co_return status; }
  runtime::Task<std::vector<ipc::ViewerEntry>> list_viewers() override { co_return viewers; }
  runtime::Task<void> kick_viewer(std::string id) override {
    note("kick " + id);
    co_return;
  }
  void save_always_on_config(const messages::AlwaysOnConfig& c) override {
    std::lock_guard l(mu);
    saved.push_back(c);
  }
  void remove_always_on_config() override { note("forget always-on"); }
  void set_selected_codec(std::string_view c) override {
    std::lock_guard l(mu);
    codec = std::string(c);
  }
  void stop_service() override { ++stop_service_calls; }
};

// The GameStream host behind the commands; it notes its calls in the hosting's list.
struct FakeGameStream final : gamestream_host::GameStreamApi {
  explicit FakeGameStream(FakeHosting& h) : hosting(h) {}
  FakeHosting& hosting;

  runtime::Task<void> shutdown_sessions() override {
    hosting.note("gamestream sessions down");
    co_return;
  }
  runtime::Task<void> stop() override {
    hosting.note("gamestream teardown");
    co_return;
  }
  runtime::Task<base::Result<std::optional<std::string>>> start(std::optional<std::string> name) override {
    hosting.note("gamestream start " + name.value_or(std::string()));
    if (!hosting.gamestream) co_return base::Err("GameStream TLS identity generation failed");
    co_return std::optional<std::string>("192.0.2.7");
  }
  runtime::Task<std::optional<gamestream_host::Registration>> registration() override {
    if (!hosting.gamestream) co_return std::nullopt;
    gamestream_host::Registration r;
    r.port = 47989;
    r.certificate_sha256 = std::string(64, 'a');
    r.addresses = {"192.0.2.7"};
    r.udp_candidates.video = {"192.0.2.7:47998"};
    co_return r;
  }
  runtime::Task<std::pair<gamestream_host::AuthorizeOutcome, gamestream_host::LaunchCapability>> authorize_client(
      std::string client, std::optional<std::string> host_id) override {
    using gamestream_host::AuthorizeOutcome;
    using gamestream_host::LaunchCapability;
    const std::string host = host_id.value_or("-");
    hosting.note("authorize " + client + " " + host);
    if (!hosting.gamestream) co_return std::pair{AuthorizeOutcome::NoHost, LaunchCapability{}};
    if (host == "bad") co_return std::pair{AuthorizeOutcome::InvalidHostId, LaunchCapability{}};
    if (client == "none") co_return std::pair{AuthorizeOutcome::NotIssued, LaunchCapability{}};
    co_return std::pair{AuthorizeOutcome::Issued, LaunchCapability{host, "tok", -5}};
  }
};

struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port, int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  static std::string frame(std::string_view body, std::optional<std::uint32_t> len = {}) {
    std::uint32_t n = len.value_or(static_cast<std::uint32_t>(body.size()));
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
    return out + std::string(body);
  }
  void send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Exactly n bytes, or what arrived before the end / the limit.
  std::string read_n(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  std::optional<std::string> reply(std::chrono::milliseconds limit = 5s) {
    auto len = read_n(4, limit);
    if (len.size() != 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t(std::uint8_t(len[i])) << (8 * i);
    auto body = read_n(n, limit);
    if (body.size() != n) return std::nullopt;
    return body;
  }
  std::string ask(std::string_view body) {
    send_raw(frame(body));
    return reply().value_or("<no reply>");
  }
  // True when the host closed the connection (no more bytes).
  bool closed(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b;
    return ::recv(fd, &b, 1, 0) <= 0;  // unread bytes make the close a reset
  }
};

class ControlServer : public ::testing::Test {
 protected:
  logging::ScopedCapture cap{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  std::shared_ptr<FakeHosting> hosting = std::make_shared<FakeHosting>();
  std::shared_ptr<FakeGameStream> gamestream = std::make_shared<FakeGameStream>(*hosting);
  std::shared_ptr<platform::input::RecordingSystemInput> input =
      std::make_shared<platform::input::RecordingSystemInput>();
  std::uint16_t port = 0;
  runtime::JoinHandle<void> server;

  void SetUp() override {
    hc::ControlServerState state;
    state.hosting = hosting;
    state.gamestream = gamestream;
    state.open_input = [in = input] { return std::shared_ptr<platform::input::SystemInput>(in); };
    boost::asio::ip::tcp::acceptor acceptor(rt.context(),
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    server = rt.spawn(hc::accept_loop(state, std::move(acceptor)));
    server.set_abort_on_drop(true);
  }

  bool logged(const std::string& text) {
    return test_support::eventually([&] {
      for (auto& l : cap.short_lines())
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  int count(const std::string& text) {
    int n = 0;
    for (auto& l : cap.short_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace

// Every command with nothing hosting: its exact reply, and the fake's calls where it has some.
TEST_F(ControlServer, EachCommandGetsItsReplyWithNothingHosting) {
  const std::string refusal = std::string(R"({"Error":{"message":")") + std::string(hc::kRawFrameRefusal) + "\"}}";
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      {R"({"StartCapture":{"fps":30}})", refusal},
      {R"("GetFrame")", refusal},
      {R"("StopCapture")", R"("CaptureStopped")"},
      {R"("Ping")", R"("Pong")"},
      {" \t\r\n\"Ping\" \n", R"("Pong")"},
      {R"("GetStatus")", R"({"Status":{"capturing":false,"width":0,"height":0}})"},
      {R"({"MouseMove":{"x":10,"y":-3}})", R"("Pong")"},
      {R"({"MouseButton":{"button":1,"pressed":true}})", R"("Pong")"},
      {R"({"MouseWheel":{"delta_x":0,"delta_y":120}})", R"("Pong")"},
      {R"({"Key":{"scan_code":30,"pressed":true}})", R"("Pong")"},
      {R"({"Text":{"text":"hi"}})", R"("Pong")"},
      {R"("GetWebRtcStatus")",
       R"({"WebRtcStatus":{"connected":false,"viewer_connected":false,"connection_code":null,"device_id":null}})"},
      {R"("ListViewers")", R"({"Viewers":{"viewers":[]}})"},
      {R"({"KickViewer":{"viewer_id":"v9"}})", R"("Pong")"},
      {R"("StopWebRtc")", R"("WebRtcStopped")"},
      {R"("StopGameStream")", R"("GameStreamStopped")"},
      {R"("GetGameStreamStatus")",
       R"({"GameStreamStatus":{"running":false,"local_ip":null,"paired_clients":[],"active_session":null,"certificate_sha256":null}})"},
      {R"({"StartGameStream":{"server_name":"Desk"}})",
       R"({"Error":{"message":"GameStream TLS identity generation failed"}})"},
      {R"({"AuthorizeGameStreamClient":{"client_id":"c1","host_id":null}})",
       R"({"Error":{"message":"Authenticated signaling host ID is required"}})"},
      {R"({"AuthorizeGameStreamClient":{"client_id":"c1","host_id":"h1"}})",
       R"({"Error":{"message":"GameStream host not running"}})"},
      {R"({"RevokeGameStreamClient":{"client_id":"c1"}})", R"("Pong")"},
      {R"({"GameStreamControlRequest":{"viewer_id":"v","path":"/launch","query":{}}})",
       R"({"Error":{"message":"GameStream host not running"}})"},
      {R"({"SetWebRtcCodec":{"codec":"h265"}})", R"("Pong")"},
      {R"("ShutdownService")", R"("Pong")"},
      {R"({"StartAlwaysOn":{"signaling_url":"wss://s","access_token":null,"refresh_token":null,"device_name":"D"}})",
       R"({"AlwaysOnStarted":{"device_id":null}})"},
  };
  Client c(port);
  for (auto& k : cases) EXPECT_EQ(c.ask(k.request), k.reply) << k.request;
  EXPECT_EQ(hosting->stop_service_calls, 1);
  EXPECT_EQ(hosting->codec, "h265");
  EXPECT_TRUE(hosting->saved.empty());  // no tokens, nothing stored
  auto calls = hosting->taken();
  EXPECT_EQ(calls,
            (std::vector<std::string>{"kick v9", "stop stop request", "gamestream sessions down", "gamestream teardown",
                                      "gamestream start Desk", "authorize c1 h1", "launch 1 wss://s - D"}));
  // The legacy input reached the session's input.
  EXPECT_FALSE(input->calls.empty());
  EXPECT_TRUE(logged("INFO velmora_host::ipc: Kicking viewer v9"));
  EXPECT_TRUE(logged("WARN velmora_host::ipc: StartAlwaysOn: access_token is None"));
}

// Bodies that are not a command get one Error with the reader's text; the connection goes on.
TEST_F(ControlServer, UndecodableBodiesAnswerErrorAndKeepTheConnection) {
  Client c(port);
  for (const char* bad : {R"("StartCapture")", R"("Ping"x)", R"("Ping" "Ping")", "not json", R"("Launch")",
                          R"({"MouseMove":{"x":1}})", R"({"Key":{"scan_code":"a","pressed":true}})"}) {
    auto reply = c.ask(bad);
    EXPECT_EQ(reply.rfind(R"({"Error":{"message":")", 0), 0u) << bad << " -> " << reply;
    EXPECT_EQ(c.ask(R"("Ping")"), R"("Pong")") << bad;
  }
  EXPECT_TRUE(logged("ERROR velmora_host::ipc: Command error: "));
  EXPECT_EQ(count("Client 127.0.0.1"), 0) << "no connection error: only the final disconnect";
}

TEST_F(ControlServer, FramingBytesPairingAndLimits) {
  {
    Client c(port);
    c.send_raw(Client::frame(R"("Ping")"));
    EXPECT_EQ(c.read_n(10), std::string("\x06\0\0\0\"Pong\"", 10));
    // Two requests in one write: two replies, in order.
    c.send_raw(Client::frame(R"("StopCapture")") + Client::frame(R"("Ping")"));
    EXPECT_EQ(c.reply(), R"("CaptureStopped")");
    EXPECT_EQ(c.reply(), R"("Pong")");
    // Exactly 262,144 bytes is served.
    std::string big = R"("Ping")" + std::string(hc::kMaxFrame - 6, ' ');
    EXPECT_EQ(c.ask(big), R"("Pong")");
  }
  struct Case {
    std::optional<std::uint32_t> len;
    const char* log;
  } cases[] = {{0u, "empty IPC command; closing control connection"},
               {262145u, "IPC command exceeds size limit; closing control connection"},
               {0xFFFFFFFFu, "IPC command exceeds size limit; closing control connection"}};
  for (auto& k : cases) {
    cap.sink().clear();
    Client c(port);
    c.send_raw(Client::frame("", k.len));
    EXPECT_TRUE(c.closed()) << *k.len;
    EXPECT_TRUE(logged(std::string("error: ") + k.log)) << *k.len;
    EXPECT_TRUE(logged("disconnected"));
  }
  // A body cut short, or no bytes at all, ends quietly.
  for (std::string partial : {Client::frame("", 50) + "\"Pi", std::string()}) {
    cap.sink().clear();
    {
      Client c(port);
      c.send_raw(partial);
      ::shutdown(c.fd, SHUT_WR);
      EXPECT_TRUE(c.closed());
    }
    EXPECT_TRUE(logged("disconnected"));
    EXPECT_EQ(count("error"), 0);
    EXPECT_EQ(count("InputInjector initialized with virtual screen: 1920x1080"), 1);
  }
}

// A reply over the limit is never sent in part; the connection just closes.
TEST_F(ControlServer, OversizedReplyClosesWithoutWriting) {
  hosting->viewers.assign(4000, ipc::ViewerEntry{std::string(60, 'v'), "n", true, 1});
  Client c(port);
  c.send_raw(Client::frame(R"("ListViewers")"));
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(logged("error: IPC response exceeds size limit"));
}

// A client that stops reading loses its connection after 5 s; another is served meanwhile.
TEST_F(ControlServer, WriteDeadlineAgainstAClientThatStopsReading) {
  hosting->viewers.assign(2000, ipc::ViewerEntry{std::string(60, 'v'), "n", true, 1});  // ~220 kB
  Client stuck(port, 4096);
  std::string many;
  for (int i = 0; i < 64; ++i) many += Client::frame(R"("ListViewers")");
  stuck.send_raw(many);
  Client other(port);
  EXPECT_EQ(other.ask(R"("Ping")"), R"("Pong")");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::eventually([&] { return count("error: IPC response write timed out") == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);

  EXPECT_EQ(other.ask(R"("Ping")"), R"("Pong")");
}

// A command that waits (a stop in progress) holds only its own connection.
TEST_F(ControlServer, SecondClientIsServedWhileOneWaits) {
  hosting->running = true;
  hosting->hold_stop = std::make_shared<std::atomic<bool>>(true);
  hosting->status = host::WebRtcHostStatus{"123 456", "d-1", std::nullopt, true};
  Client a(port);
  a.send_raw(Client::frame(R"("StopWebRtc")"));
  ASSERT_TRUE(logged("Stopping WebRTC streaming"));
  Client b(port);
  EXPECT_EQ(b.ask(R"("Ping")"), R"("Pong")");
  EXPECT_EQ(
      b.ask(R"("GetWebRtcStatus")"),
      R"({"WebRtcStatus":{"connected":true,"viewer_connected":true,"connection_code":"123 456","device_id":"d-1"}})");
  // A start waits for the stop's operation lock, then sees the flag cleared.
  b.send_raw(Client::frame(R"({"StartWebRtc":{"signaling_url":"wss://x","access_token":"t","device_name":"D"}})"));
  EXPECT_EQ(b.reply(300ms), std::nullopt);
  *hosting->hold_stop = false;
  EXPECT_EQ(a.reply(), R"("WebRtcStopped")");
  EXPECT_EQ(b.reply(), R"("WebRtcStarted")");
}

// A socket made by another user is closed with a WARN before anything is read; the same
// request from our own socket is served.
TEST_F(ControlServer, SocketOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as uid 65534";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    Client c(port);
    c.send_raw(Client::frame(R"("ShutdownService")"));
    // The host must close without a reply.
    ::_exit(c.closed(5s) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(logged("WARN velmora_host::ipc: Refused control connection from 127.0.0.1:"));
  EXPECT_TRUE(logged("socket owned by uid 65534"));
  EXPECT_EQ(hosting->stop_service_calls, 0);
  EXPECT_EQ(count("InputInjector initialized"), 0);
  Client ours(port);
  EXPECT_EQ(ours.ask(R"("Ping")"), R"("Pong")");
}

TEST(ControlPeers, RootOursOrTheConsoleUser) {
  EXPECT_TRUE(hc::peer_allowed(0, std::nullopt));
  EXPECT_TRUE(hc::peer_allowed(::geteuid(), std::nullopt));
  EXPECT_TRUE(hc::peer_allowed(1000, 1000u));
  EXPECT_FALSE(hc::peer_allowed(1001, 1000u));
  EXPECT_FALSE(hc::peer_allowed(65534, std::nullopt));
}

// The WebRTC starts: a second host-mode start is refused untouched; always-on replaces it and
// stores the tokens only when both are given.
TEST_F(ControlServer, WebRtcStartsAndTheStoredConfiguration) {
  Client c(port);
  const char* start = R"({"StartWebRtc":{"signaling_url":"wss://a","access_token":"t1","device_name":"Desk"}})";
  EXPECT_EQ(c.ask(start), R"("WebRtcStarted")");
  EXPECT_EQ(c.ask(start), R"({"Error":{"message":"WebRTC already running"}})");
  EXPECT_EQ(hosting->taken(), std::vector<std::string>{"launch 0 wss://a t1 Desk"});

  EXPECT_EQ(
      c.ask(
          R"({"StartAlwaysOn":{"signaling_url":"wss://b","access_token":"t2","refresh_token":null,"device_name":"Desk"}})"),
      R"({"AlwaysOnStarted":{"device_id":null}})");
  EXPECT_TRUE(hosting->saved.empty());
  EXPECT_TRUE(logged("INFO velmora_host::ipc: WebRTC already running, restarting with fresh token"));
  EXPECT_TRUE(logged("INFO velmora_host::ipc: Starting WebRTC streaming (always-on mode) to wss://b, auth=true"));
  EXPECT_EQ(count("access_token is None"), 0);

  hosting->fast_path_failure = "GameStream TLS identity generation failed";
  EXPECT_EQ(
      c.ask(
          R"({"StartAlwaysOn":{"signaling_url":"wss://c","access_token":"t3","refresh_token":"r3","device_name":"Desk"}})"),
      R"({"AlwaysOnStarted":{"device_id":null}})");
  ASSERT_EQ(hosting->saved.size(), 1u);
  EXPECT_EQ(hosting->saved[0].signaling_url, "wss://c");
  EXPECT_EQ(hosting->saved[0].access_token, "t3");
  EXPECT_EQ(hosting->saved[0].refresh_token, "r3");
  EXPECT_EQ(hosting->saved[0].device_name, "Desk");
  EXPECT_TRUE(
      logged("WARN velmora_host::ipc: GameStream fast path is unavailable: GameStream TLS identity generation failed"));
  EXPECT_EQ(hosting->taken(), (std::vector<std::string>{"launch 1 wss://b t2 Desk", "launch 1 wss://c t3 Desk"}));

  EXPECT_EQ(c.ask(R"("StopWebRtc")"), R"("WebRtcStopped")");
  EXPECT_FALSE(hosting->running);
  EXPECT_EQ(c.ask(start), R"("WebRtcStarted")");
}

// Always-on off: the stored configuration is forgotten before the hosting stops, so a worker
// started afterwards has nothing to restore.
TEST_F(ControlServer, StopAlwaysOnForgetsTheConfigurationAndStops) {
  Client c(port);
  EXPECT_EQ(
      c.ask(
          R"({"StartAlwaysOn":{"signaling_url":"wss://c","access_token":"t3","refresh_token":"r3","device_name":"Desk"}})"),
      R"({"AlwaysOnStarted":{"device_id":null}})");
  EXPECT_EQ(c.ask(R"("StopAlwaysOn")"), R"("WebRtcStopped")");
  EXPECT_FALSE(hosting->running);
  EXPECT_EQ(hosting->taken(), (std::vector<std::string>{"launch 1 wss://c t3 Desk", "forget always-on",
                                                        "stop always-on stopped", "gamestream sessions down"}));
  EXPECT_EQ(c.ask(R"({"StopAlwaysOn":null})"), R"("WebRtcStopped")");  // nothing running: still answered
}

TEST_F(ControlServer, CodecChoiceIsExact) {
  Client c(port);
  for (const char* ok : {"auto", "h264", "h265", "av1"}) {
    EXPECT_EQ(c.ask(fmt::format(R"({{"SetWebRtcCodec":{{"codec":"{}"}}}})", ok)), R"("Pong")");
    EXPECT_EQ(hosting->codec, ok);
  }
  for (const char* bad : {"H264", "hevc", "vp9", "", " av1", "av1 "}) {
    EXPECT_EQ(c.ask(fmt::format(R"({{"SetWebRtcCodec":{{"codec":"{}"}}}})", bad)),
              R"({"Error":{"message":"Unsupported WebRTC fallback codec"}})")
        << bad;
    EXPECT_EQ(hosting->codec, "av1");
  }
}

// With a GameStream host: the start's registration, the authorisation checks in order, and a
// start whose registration never comes is a command error.
TEST_F(ControlServer, GameStreamCommandsWithAHost) {
  hosting->gamestream = true;
  Client c(port);
  EXPECT_EQ(
      c.ask(R"({"StartGameStream":{"server_name":null}})"),
      R"({"GameStreamStarted":{"local_ip":"192.0.2.7","port":47989,"certificate_sha256":")" + std::string(64, 'a') +
          R"(","addresses":["192.0.2.7"],"udp_candidates":{"video":["192.0.2.7:47998"],"audio":[],"control":[]}}})");
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"AuthorizeGameStreamClient":{"client_id":"c1","host_id":"bad"}})",
       R"({"Error":{"message":"Invalid signaling host ID"}})"},
      {R"({"AuthorizeGameStreamClient":{"client_id":"none","host_id":"h"}})",
       R"({"Error":{"message":"GameStream capability could not be issued"}})"},
      {R"({"AuthorizeGameStreamClient":{"client_id":"c1","host_id":"h"}})",
       R"({"GameStreamClientAuthorized":{"client_id":"c1","host_id":"h","launch_token":"tok","expires_at_ms":-5}})"},
  };
  for (auto& k : cases) EXPECT_EQ(c.ask(k.request), k.reply) << k.request;

  hosting->gamestream = false;
  cap.sink().clear();
  EXPECT_EQ(c.ask(R"({"StartGameStream":{"server_name":"S"}})"),
            R"({"Error":{"message":"GameStream TLS identity generation failed"}})");
  EXPECT_EQ(count("Command error"), 0);
}

// A port another program holds does not end the listener: one ERROR, a try every 5 s, a WARN
// each minute while it fails; once the port is free it listens and serves.
TEST(ControlListener, TakenPortIsRetriedUntilItIsFree) {
  logging::ScopedCapture cap{"info"};
  base::PausedClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  std::optional<boost::asio::ip::tcp::acceptor> taken(
      std::in_place, rt.context(), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  hc::ControlServerState state;
  state.hosting = std::make_shared<FakeHosting>();
  state.port = taken->local_endpoint().port();
  const std::string address = "127.0.0.1:" + std::to_string(state.port);
  auto server = rt.spawn(hc::run_server(state));
  server.set_abort_on_drop(true);
  runtime::testing::settle(rt);
  const std::vector<std::string> first = {
      "INFO velmora_host::ipc: Starting capture server on " + address,
      "ERROR velmora_host::ipc: Control port " + address +
          " unavailable: Address already in use; hosting goes on without it, retrying every 5 s"};
  EXPECT_EQ(cap.short_lines(), first);
  runtime::testing::advance(rt, std::chrono::seconds(55));
  EXPECT_EQ(cap.short_lines(), first);
  runtime::testing::advance(rt, std::chrono::seconds(5));
  const std::string warn =
      "WARN velmora_host::ipc: Control port " + address + " still unavailable: Address already in use";
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], warn);
  runtime::testing::advance(rt, std::chrono::seconds(60));
  EXPECT_EQ(cap.short_lines().size(), 4u);
  EXPECT_FALSE(server.is_finished());

  taken.reset();
  runtime::testing::advance(rt, std::chrono::seconds(5));
  EXPECT_EQ(cap.short_lines().back(), "INFO velmora_host::ipc: Capture server listening on " + address);
  Client c(state.port);
  EXPECT_EQ(c.ask(R"("Ping")"), R"("Pong")");
}

// Found by attack: a client that writes a frame and closes at once leaves an orphaned row in the
// socket table that reads uid 0, inode 0. As uid 65534, alone and behind a burst of 200
// connections that keep the server busy, 50 times each: none of these commands may act.
TEST_F(ControlServer, CommandFromASocketClosedAtOnceNeverActs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as uid 65534";
  constexpr int kRounds = 50, kBurst = 200;
  const std::string frames = Client::frame(R"("ShutdownService")") + Client::frame(R"({"MouseMove":{"x":5,"y":5}})");
  int connections = 0;
  for (int burst : {0, kBurst}) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto dial = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        return fd;
      };
      for (int round = 0; round < kRounds; ++round) {
        std::vector<int> crowd;
        for (int i = 0; i < burst; ++i) crowd.push_back(dial());
        int fd = dial();
        if (::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frames.size())) ::_exit(5);
        ::close(fd);
        for (int f : crowd) ::close(f);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    connections += kRounds * (burst + 1);
  }
  // Every connection was turned away; none reached a command.
  EXPECT_TRUE(test_support::eventually(
      [&] { return count("Refused control connection from 127.0.0.1:") == connections; }, 120s))
      << count("Refused control connection from 127.0.0.1:") << " of " << connections;
  EXPECT_EQ(hosting->stop_service_calls, 0);
  EXPECT_TRUE(input->calls.empty());
  EXPECT_EQ(count("Shutdown"), 0);
}

// A command is checked again once its frame is complete: a socket still held but shut for
// writing is no longer live, so the command it sent is refused, though the connection was let in.
TEST_F(ControlServer, CommandAfterTheSenderShutItsSideIsRefused) {
  Client c(port);
  EXPECT_EQ(c.ask(R"("Ping")"), R"("Pong")");
  // Corked, the frame leaves with the FIN: the server cannot see it before the shutdown.
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  c.send_raw(Client::frame(R"("ShutdownService")"));
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(logged("WARN velmora_host::ipc: Refused control connection from 127.0.0.1:"));
  EXPECT_TRUE(logged("socket closed by its owner"));
  EXPECT_EQ(hosting->stop_service_calls, 0);
}

// The port from the environment: a number moves it, anything else keeps 27183 with a WARN.
TEST(ControlListener, PortFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::uint16_t port;
    bool warned;
  } cases[] = {
      {std::nullopt, 27183, false}, {"", 27183, false},
      {"27283", 27283, false},      {"65535", 65535, false},
      {"0", 27183, true},           {"65536", 27183, true},
      {"-1", 27183, true},          {"27283x", 27183, true},
      {" 80", 27183, true},         {"99999999999999999999", 27183, true},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture cap{"info"};
    test_support::ScopedEnv env(hc::kControlPortEnv, c.value);
    EXPECT_EQ(hc::control_port_from_env(), c.port) << c.value.value_or("(unset)");
    EXPECT_EQ(!cap.short_lines().empty(), c.warned) << c.value.value_or("(unset)");
  }
}
