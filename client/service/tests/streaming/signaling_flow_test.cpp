// Registration messages, the signaling dispatch and admission with the service's real state and
// the paused clock; the writer queue is a channel the test reads.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "gamestream_api/gamestream_api.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "streaming/admission.h"
#include "streaming/dispatch.h"
#include "streaming/hooks.h"
#include "streaming/registration.h"
#include "streaming/resolve.h"

namespace streaming {
namespace {

using namespace std::chrono_literals;
const std::string T = "velmora_host::streaming: ";

std::size_t count_of(const std::vector<std::string>& lines, const std::string& l) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), l));
}

// ---- Registration messages ----

TEST(Registration, MessagesCarryExactlyTheirFields) {
  gamestream_host::Registration gs;
  gs.addresses = {"192.0.2.1:47989"};
  gs.port = 47989;
  gs.certificate_sha256 = std::string(64, 'a');
  gs.udp_candidates = {{"192.0.2.1:47998"}, {"192.0.2.1:48000"}, {"192.0.2.1:47999"}};
  const std::string id = "0b7d5b6e-8e2f-4c1a-9d3e-5f6a7b8c9d0e";
  const std::string stored = "11111111-2222-4333-8444-555555555555";
  struct Case {
    bool always_on;
    std::optional<std::string> identity;
    bool with_gamestream;
    std::string json;
  } cases[] = {
      {false, stored, false,
       R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":")" + id + R"(","persistent_device_id":")" +
           stored + R"("}})"},
      {false, std::nullopt, false,
       R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":")" + id + R"("}})"},
      {false, std::nullopt, true,
       R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":")" + id +
           R"(","gamestream_addresses":["192.0.2.1:47989"],"gamestream_port":47989,"gamestream_cert_sha256":")" +
           std::string(64, 'a') +
           R"(","gamestream_udp_candidates":{"video":["192.0.2.1:47998"],"audio":["192.0.2.1:48000"],"control":["192.0.2.1:47999"]}}})"},
      {true, stored, false,
       R"({"type":"RegisterDevice","payload":{"device_name":"box","device_id":")" + stored + R"("}})"},
      {true, std::nullopt, false, R"({"type":"RegisterDevice","payload":{"device_name":"box"}})"},
  };
  for (const auto& c : cases) {
    RegistrationInputs in{"box", c.always_on ? std::string() : id, c.identity, std::nullopt};
    if (c.with_gamestream) in.gamestream = gs;
    EXPECT_EQ(signaling::encode_message(registration_message(in, c.always_on)), c.json);
  }
}

TEST(Registration, GameStreamFieldsOnlyWithATokenOverAnEncryptedConnection) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
    bool carries;
  } cases[] = {{"https://s.example", "t", true},           {"wss://s.example", "t", true},
               {"http://s.example", "t", false},           {"ws://127.0.0.1:1", "t", false},
               {"https://s.example", std::nullopt, false}, {"HTTPS://s.example", "t", false}};
  for (const auto& c : cases) {
    signaling::SignalingClient client(c.url, c.token);
    EXPECT_EQ(registration_may_carry_gamestream(client), c.carries) << c.url;
  }
}

TEST(Registration, HostNameTrimmedOrTheConfiguredName) {
  EXPECT_EQ(machine_device_name_from(std::string("  studio-pc \t"), "cfg"), "studio-pc");
  EXPECT_EQ(machine_device_name_from(std::string(" \t "), "cfg"), "cfg");
  EXPECT_EQ(machine_device_name_from(std::nullopt, "cfg"), "cfg");
  EXPECT_EQ(machine_device_name_from(std::string("bad\xff"), "cfg"), "cfg");
  // Well-shaped bytes that are still not UTF-8: an overlong '/' and a surrogate.
  EXPECT_EQ(machine_device_name_from(std::string("pc\xC0\xAF"), "cfg"), "cfg");
  EXPECT_EQ(machine_device_name_from(std::string("pc\xED\xA0\x80"), "cfg"), "cfg");
  EXPECT_EQ(machine_device_name_from(std::string("b\xC3\xBCro"), "cfg"), "b\xC3\xBCro");
  EXPECT_FALSE(machine_device_name("cfg").empty());
}

// ---- The fixture: a service whose writer queue the test reads ----

using gamestream_host::LaunchCapability;
using gamestream_host::NativeResponse;

// The GameStream host as the viewer sessions reach it; an empty member answers as no host does.
struct FakeGameStream final : gamestream_host::GameStreamApi {
  std::function<runtime::Task<std::optional<LaunchCapability>>(std::string)> authorize;
  std::function<void(std::string)> on_revoke;
  std::function<runtime::Task<base::Result<NativeResponse>>(std::string, std::string,
                                                            std::map<std::string, std::string>)>
      native;

  runtime::Task<std::pair<gamestream_host::AuthorizeOutcome, LaunchCapability>> authorize_client(
      std::string id, std::optional<std::string> host_id) override {
    if (!authorize) co_return co_await GameStreamApi::authorize_client(std::move(id), std::move(host_id));
    auto issued = co_await authorize(std::move(id));
    if (!issued) co_return std::pair{gamestream_host::AuthorizeOutcome::NotIssued, LaunchCapability{}};
    co_return std::pair{gamestream_host::AuthorizeOutcome::Issued, std::move(*issued)};
  }
  runtime::Task<void> revoke_client(std::string id) override {
    if (on_revoke) on_revoke(std::move(id));
    co_return;
  }
  runtime::Task<std::optional<base::Result<NativeResponse>>> handle_native_request(
      std::string viewer, std::string path, std::map<std::string, std::string> query) override {
    if (!native) co_return std::nullopt;
    co_return co_await native(std::move(viewer), std::move(path), std::move(query));
  }
};

class SignalingFlowTest : public ::testing::Test {
 protected:
  SignalingFlowTest() {
    auto [tx, rx] = runtime::mpsc::channel<SignalingMessage>(16);
    writer.emplace(tx);
    queue.emplace(std::move(rx));
    auto client = signaling::make_shared_client("https://relay.example:8443", std::string("tok"));
    rt.block_on(
        [](signaling::SharedSignalingClient c, runtime::mpsc::Sender<SignalingMessage> tx) -> runtime::Task<void> {
          auto g = co_await c->lock();
          g->writer_tx = std::move(tx);
        }(client, tx));
    service = std::make_shared<StreamingService>(client, status, nullptr);
    auto h = std::make_shared<SessionHooks>();
    h->ice_servers = [] { return std::vector<rtc::IceServer>{}; };
    h->prepare_direct_reach = []() -> runtime::Task<DirectReachPtr> { co_return nullptr; };
    h->select_codec = [this](std::string_view c) { selected.emplace_back(c); };
    h->upload_diagnostic_logs = [this](std::string id, std::string url, std::string) -> runtime::Task<void> {
      uploads.push_back(id + " " + url);
      co_return;
    };
    h->gamestream = gamestream;
    hooks = h;
    service->hooks = hooks;
  }

  SessionContext ctx() { return SessionContext::of(*service, rt.executor(), "wss://relay.example:8443"); }
  AdmissionContext admission() {
    return AdmissionContext{*writer,
                            service->tables.viewers,
                            service->tables.pending_viewers,
                            service->tables.pending_viewer_signal,
                            service->setup.webrtc_status,
                            service->setup.setups_in_progress,
                            hooks};
  }
  void dispatch(SignalingMessage m) { rt.block_on(dispatch_signaling_message(std::move(m), ctx())); }
  std::vector<SignalingMessage> sent() {
    std::vector<SignalingMessage> out;
    for (;;) {
      auto r = queue->try_recv();
      if (!r.ok()) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
  std::deque<PendingViewer> pending() { return *rt.block_on(service->tables.pending_viewers->lock()); }
  host::WebRtcHostStatus status_now() { return *rt.block_on(status->lock()); }
  void request(std::string id, std::optional<std::string> codec = std::nullopt, bool gs = false,
               bool gs_first = false) {
    rt.block_on(handle_connection_request(msg::ConnectionRequest{id, "name-" + id, std::move(codec), gs, gs_first},
                                          admission()));
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"trace"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  host::SharedWebRtcStatus status = std::make_shared<runtime::AsyncMutex<host::WebRtcHostStatus>>();
  std::optional<runtime::mpsc::Sender<SignalingMessage>> writer;
  std::optional<runtime::mpsc::Receiver<SignalingMessage>> queue;
  std::shared_ptr<StreamingService> service;
  std::shared_ptr<FakeGameStream> gamestream = std::make_shared<FakeGameStream>();
  std::shared_ptr<SessionHooks> hooks;
  std::vector<std::string> selected;
  std::vector<std::string> uploads;
};

// ---- Dispatch ----

TEST_F(SignalingFlowTest, RegisteredFillsTheStatusAndMasksTheCode) {
  dispatch(msg::Registered{"c0", std::string("123-456-789"), std::string("dev-1")});
  EXPECT_EQ(status_now().connection_code, "123-456-789");
  EXPECT_EQ(status_now().device_id, "dev-1");
  // Without device_id the client id stands in; an absent code clears the earlier one.
  dispatch(msg::Registered{"c1", std::nullopt, std::nullopt});
  EXPECT_EQ(status_now().device_id, "c1");
  EXPECT_EQ(status_now().connection_code, std::nullopt);
  auto lines = capture.short_lines();
  EXPECT_EQ(count_of(lines, "INFO " + T + "Registered with server: id=c0, code=Some(<masked>)"), 1u);
  EXPECT_EQ(count_of(lines, "INFO " + T + "Registered with server: id=c1, code=None"), 1u);
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("123-456-789"), std::string::npos) << l;

  dispatch(msg::Registered{"c2", std::string("9"), std::nullopt});
  dispatch(msg::DeviceRegistered{"c3", "dev-3"});
  EXPECT_EQ(status_now().device_id, "dev-3");
  EXPECT_EQ(status_now().connection_code, std::nullopt);
}

TEST_F(SignalingFlowTest, OnlyAuthenticationErrorsSetAuthFailed) {
  struct Case {
    std::string text;
    bool auth;
  } cases[] = {{"UNAUTHORIZED", true},
               {"Your authorisation expired", true},
               {"Authentication required", true},
               {"Too many requests: rate limit exceeded", false},
               {"peer gone", false}};
  for (const auto& c : cases) {
    service->setup.auth_failed->store(false);
    dispatch(msg::Error{c.text});
    EXPECT_EQ(service->setup.auth_failed->load(), c.auth) << c.text;
  }
  EXPECT_EQ(count_of(capture.short_lines(), "ERROR " + T +
                                                "Authentication error from signaling server \u2014 stopping host to "
                                                "allow token refresh"),
            3u);
}

TEST_F(SignalingFlowTest, LagIsLoggedOnceAndClosedSetsTransportClosed) {
  auto [tx, rx] = runtime::broadcast::channel<SignalingMessage>(2);
  for (int i = 0; i < 7; ++i) (void)tx.send(msg::Ping{});
  (void)tx.send(msg::Registered{"after-lag", std::nullopt, std::nullopt});
  auto task = rt.spawn(handle_signaling_message(std::move(rx), ctx()));
  runtime::testing::settle(rt);
  auto lines = capture.short_lines();
  EXPECT_EQ(count_of(lines, "WARN " + T + "Signaling broadcast lagged, missed 6 messages"), 1u);
  EXPECT_EQ(status_now().device_id, "after-lag");
  EXPECT_FALSE(service->setup.transport_closed->load());
  tx.reset();
  runtime::testing::settle(rt);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(service->setup.transport_closed->load());
}

TEST_F(SignalingFlowTest, ACancelledReceiverSetsNoFlag) {
  auto [tx, rx] = runtime::broadcast::channel<SignalingMessage>(4);
  auto task = rt.spawn(handle_signaling_message(std::move(rx), ctx()));
  runtime::testing::settle(rt);
  task.abort();
  (void)rt.block_on(task.join());
  tx.reset();
  runtime::testing::settle(rt);
  EXPECT_FALSE(service->setup.transport_closed->load());
}

TEST_F(SignalingFlowTest, FallbackMovesTheViewerToTheFrontOnlyWhenTheViewerSentIt) {
  for (const char* id : {"a", "b", "c"}) request(id, std::nullopt, true, true);
  // No GameStream host: every viewer is ready at once; make them wait as GameStream-first ones do.
  rt.block_on([](PendingViewers p) -> runtime::Task<void> {
    auto g = co_await p->lock();
    for (auto& e : *g) e.webrtc_ready = false;
  }(service->tables.pending_viewers));

  dispatch(msg::StartWebRtcFallback{"c", std::string("gamestream failed"), std::string("h265"), std::string("a")});
  EXPECT_FALSE(pending()[2].webrtc_ready);
  dispatch(msg::StartWebRtcFallback{"c", std::string("gamestream failed"), std::string("h265"), std::nullopt});
  auto p = pending();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].viewer_id, "c");
  EXPECT_TRUE(p[0].webrtc_ready);
  EXPECT_EQ(p[1].viewer_id, "a");
  EXPECT_EQ(p[2].viewer_id, "b");
  EXPECT_EQ(selected, (std::vector<std::string>{"h265"}));
  dispatch(msg::StartWebRtcFallback{"zz", std::nullopt, std::nullopt, std::nullopt});
  auto lines = capture.short_lines();
  EXPECT_EQ(
      count_of(lines, "INFO " + T +
                          "Starting delayed WebRTC fallback for c (Some(\"gamestream failed\"), codec=Some(\"h265\"))"),
      1u);
  EXPECT_EQ(count_of(lines, "WARN " + T + "Ignoring WebRTC fallback for non-pending viewer zz"), 1u);
}

TEST_F(SignalingFlowTest, DeparturesAndLogRequestsOnlyFromTheServer) {
  request("a");
  dispatch(msg::PeerDisconnected{"a", std::string("b")});
  EXPECT_EQ(pending().size(), 1u);
  dispatch(msg::PeerDisconnected{"a", std::nullopt});
  EXPECT_TRUE(pending().empty());

  struct Case {
    std::string url;
    std::optional<std::string> from;
    bool uploads;
  } cases[] = {{"https://relay.example:8443/api/logs/1", std::nullopt, true},
               {"https://RELAY.example:8443/x", std::nullopt, true},
               {"https://relay.example:8443/x", std::string("viewer"), false},
               {"http://relay.example:8443/x", std::nullopt, false},
               {"https://relay.example/x", std::nullopt, false},
               {"https://relay.example:8443@evil.example/x", std::nullopt, false},
               {"https://evil.example:8443/x", std::nullopt, false},
               {"https://relay.example.evil.example:8443/x", std::nullopt, false}};
  for (const auto& c : cases) {
    uploads.clear();
    dispatch(msg::RequestLogs{"r", c.url, "secret", c.from});
    runtime::testing::settle(rt);
    EXPECT_EQ(uploads.size(), c.uploads ? 1u : 0u) << c.url;
  }
  EXPECT_EQ(checked_log_upload_url("https://h/x", "https://h:443"), "https://h/x");
  EXPECT_EQ(checked_log_upload_url("https://h/x", "http://h"), std::nullopt);
}

// ---- Resolution: the sender names the viewer, nothing else ----

TEST_F(SignalingFlowTest, ResolutionNeedsTheSendersOwnId) {
  auto add = [&](const char* id) {
    rt.block_on([](SharedViewers v, std::string id) -> runtime::Task<void> {
      auto g = co_await v->lock();
      (*g)[id];
    }(service->tables.viewers, id));
  };
  auto resolve = [&](std::optional<std::string> from) {
    return rt.block_on(resolve_viewer_id(service->tables.viewers, from));
  };
  add("A");
  EXPECT_EQ(resolve(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve(std::string("B")), std::nullopt);
  EXPECT_EQ(resolve(std::string("a")), std::nullopt);
  EXPECT_EQ(resolve(std::string("A")), "A");
  add("B");
  EXPECT_EQ(resolve(std::string("B")), "B");
  EXPECT_EQ(pick_companion_viewer({"A"}, std::string("Z")), std::nullopt);
  EXPECT_EQ(pick_companion_viewer({"A"}, std::nullopt), std::nullopt);
  EXPECT_EQ(pick_companion_viewer({"A", "B"}, std::string("A")), "A");
  request("P");
  EXPECT_TRUE(rt.block_on(is_active_or_pending_viewer("P", service->tables.viewers, service->tables.pending_viewers)));
  EXPECT_TRUE(rt.block_on(is_active_or_pending_viewer("A", service->tables.viewers, service->tables.pending_viewers)));
  EXPECT_FALSE(rt.block_on(is_active_or_pending_viewer("Q", service->tables.viewers, service->tables.pending_viewers)));
}

// ---- Admission ----

TEST_F(SignalingFlowTest, TheNinthPendingViewerIsRefusedAndARepeatAddsNothing) {
  for (int i = 0; i < 8; ++i) request("v" + std::to_string(i));
  (void)sent();
  request("v3");
  EXPECT_EQ(pending().size(), 8u);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::get<msg::ConnectionResponse>(out[0]).accepted);

  request("v8");
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(signaling::encode_message(out[0]),
            R"({"type":"ConnectionResponse","payload":{"viewer_id":"v8","accepted":false}})");
  EXPECT_EQ(pending().size(), 8u);
  EXPECT_EQ(count_of(capture.short_lines(), "WARN " + T + "Rejecting viewer v8: pending viewer limit reached"), 1u);
  EXPECT_EQ(status_now().current_viewer_id, "v3");
}

TEST_F(SignalingFlowTest, LostPendingViewersExpireSoNewViewersGetIn) {
  for (int i = 0; i < 8; ++i) request("v" + std::to_string(i), std::nullopt, true, true);
  rt.block_on([](PendingViewers p) -> runtime::Task<void> {
    auto g = co_await p->lock();
    for (auto& e : *g) e.webrtc_ready = false;  // eight GameStream-first viewers that never fell back
  }(service->tables.pending_viewers));
  runtime::testing::advance(rt, PENDING_VIEWER_EXPIRY - 1s);
  request("late");
  EXPECT_EQ(pending().size(), 8u);
  runtime::testing::advance(rt, 1s);
  request("new");
  auto p = pending();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].viewer_id, "new");
  EXPECT_TRUE(p[0].webrtc_ready);
}

TEST_F(SignalingFlowTest, ACodecIsAppliedOnlyWithNoSessionAndNoSetUpRunning) {
  request("a", std::string("h265"));
  EXPECT_EQ(selected, (std::vector<std::string>{"h265"}));
  // A set-up in progress has chosen its track's codec already.
  service->setup.setups_in_progress->fetch_add(1);
  request("b", std::string("av1"));
  service->setup.setups_in_progress->fetch_sub(1);
  rt.block_on([](SharedViewers v) -> runtime::Task<void> {
    auto g = co_await v->lock();
    (*g)["a"];
  }(service->tables.viewers));
  request("c", std::string("av1"));
  EXPECT_EQ(selected, (std::vector<std::string>{"h265"}));
}

TEST_F(SignalingFlowTest, ASlowCapabilityWarnsThenProceedsWithWebRtc) {
  gamestream->authorize = [](std::string) -> runtime::Task<std::optional<LaunchCapability>> {
    co_await runtime::sleep(5s);
    co_return LaunchCapability{"h", "tok", 1};
  };
  auto task =
      rt.spawn(handle_connection_request(msg::ConnectionRequest{"g", "G", std::nullopt, true, true}, admission()));
  runtime::testing::settle(rt);
  runtime::testing::advance(rt, 1s);
  (void)rt.block_on(task.join());
  auto lines = capture.short_lines();
  auto warn = std::find(lines.begin(), lines.end(),
                        "WARN " + T + "Timed out issuing GameStream capability for g; accepting WebRTC fallback");
  auto debug =
      std::find(lines.begin(), lines.end(), "DEBUG " + T + "GameStream host could not issue a capability for viewer g");
  ASSERT_NE(warn, lines.end());
  EXPECT_LT(warn, debug);
  ASSERT_NE(debug, lines.end());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(signaling::encode_message(out[0]),
            R"({"type":"ConnectionResponse","payload":{"viewer_id":"g","accepted":true}})");
  EXPECT_TRUE(pending()[0].webrtc_ready);

  // An issued capability goes into the answer, and a GameStream-first viewer waits.
  gamestream->authorize = [](std::string) -> runtime::Task<std::optional<LaunchCapability>> {
    co_return LaunchCapability{"host-1", "launch", 1700000000000};
  };
  request("f", std::nullopt, true, true);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(
      signaling::encode_message(out[0]),
      R"({"type":"ConnectionResponse","payload":{"viewer_id":"f","accepted":true,"gamestream_launch_token":"launch","gamestream_expires_at_ms":1700000000000,"gamestream_host_id":"host-1"}})");
  EXPECT_FALSE(pending()[1].webrtc_ready);
}

TEST_F(SignalingFlowTest, AWriterQueueFullForTwoSecondsRemovesTheEntryAndRevokes) {
  auto [tx, rx] = runtime::mpsc::channel<SignalingMessage>(1);
  ASSERT_TRUE(tx.try_send(msg::Ping{}).ok());
  std::vector<std::string> revoked;
  gamestream->on_revoke = [&](std::string id) { revoked.push_back(std::move(id)); };
  AdmissionContext a = admission();
  a.writer = tx;
  auto task = rt.spawn(handle_connection_request(msg::ConnectionRequest{"w", "W", std::nullopt, false, false}, a));
  runtime::testing::settle(rt);
  EXPECT_EQ(pending().size(), 1u);
  runtime::testing::advance(rt, 1999ms);
  EXPECT_FALSE(task.is_finished());
  runtime::testing::advance(rt, 1ms);
  (void)rt.block_on(task.join());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(revoked, (std::vector<std::string>{"w"}));
  EXPECT_EQ(count_of(capture.short_lines(), "WARN " + T + "Failed to queue priority ConnectionResponse for viewer w"),
            1u);
}

TEST_F(SignalingFlowTest, ThePriorityReceiverServesOnlyConnectionRequests) {
  auto [tx, rx] = runtime::broadcast::channel<SignalingMessage>(4);
  auto task = rt.spawn(run_priority_signaling_receiver(std::move(rx), admission()));
  (void)tx.send(msg::Registered{"x", std::nullopt, std::nullopt});
  (void)tx.send(msg::ConnectionRequest{"p", "P", std::nullopt, false, false});
  runtime::testing::settle(rt);
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(status_now().device_id, std::nullopt);
  tx.reset();
  runtime::testing::settle(rt);
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(service->setup.transport_closed->load());
}

// ---- GameStream control relay ----

TEST_F(SignalingFlowTest, RelayBodiesStatusesAndAViewerGoneMidRequest) {
  request("v");
  (void)sent();
  struct Case {
    std::size_t body;
    std::uint16_t want_status;
    std::string want_body;
  } cases[] = {{65536, 200, std::string(65536, 'x')}, {65537, 502, std::string(kRelayTooLargeBody)}};
  for (const auto& c : cases) {
    gamestream->native = [n = c.body](
                             std::string, std::string,
                             std::map<std::string, std::string>) -> runtime::Task<base::Result<NativeResponse>> {
      co_return NativeResponse{200, std::string(n, 'x')};
    };
    dispatch(
        msg::GameStreamControlRequest{std::string("host"), std::string("v"), "r1", "/serverinfo", {{"uniqueid", "v"}}});
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    auto& r = std::get<msg::GameStreamControlResponse>(out[0]);
    EXPECT_EQ(r.target_id, "v");
    EXPECT_EQ(r.from_id, std::nullopt);
    EXPECT_EQ(r.request_id, "r1");
    EXPECT_EQ(r.status_code, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
  }
  EXPECT_EQ(kRelayTooLargeBody.size(), 125u);
  EXPECT_EQ(kRelayUnavailableBody.size(), 122u);

  // No GameStream host: the 503 reply.
  gamestream->native = nullptr;
  dispatch(msg::GameStreamControlRequest{std::nullopt, std::string("v"), "r2", "/launch", {}});
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<msg::GameStreamControlResponse>(out[0]).status_code, 503);
  EXPECT_EQ(std::get<msg::GameStreamControlResponse>(out[0]).body, kRelayUnavailableBody);
  EXPECT_EQ(count_of(capture.short_lines(),
                     "WARN " + T + "GameStream control request r2 /launch failed: GameStream host is not ready"),
            1u);

  // The viewer leaves while the host works: nothing is sent.
  gamestream->native = [this](std::string, std::string,
                              std::map<std::string, std::string>) -> runtime::Task<base::Result<NativeResponse>> {
    auto g = co_await service->tables.pending_viewers->lock();
    g->clear();
    co_return NativeResponse{200, "<root/>"};
  };
  dispatch(msg::GameStreamControlRequest{std::nullopt, std::string("v"), "r3", "/serverinfo", {}});
  EXPECT_TRUE(sent().empty());
  dispatch(msg::GameStreamControlRequest{std::string("host"), std::nullopt, "r4", "/serverinfo", {}});
  dispatch(msg::GameStreamControlRequest{std::nullopt, std::string("stranger"), "r5", "/serverinfo", {}});
  EXPECT_TRUE(sent().empty());
  auto lines = capture.short_lines();
  EXPECT_EQ(
      count_of(lines,
               "WARN " + T + "Dropping completed GameStream control request r3 because viewer v is no longer active"),
      1u);
  EXPECT_EQ(count_of(lines, "WARN " + T + "Ignoring GameStream control request with no source viewer"), 1u);
  EXPECT_EQ(count_of(lines, "WARN " + T + "Ignoring GameStream control request from non-active viewer stranger"), 1u);
}

// ---- Candidate records ----

TEST(CandidateRecords, CompactFormAndReadBack) {
  EXPECT_EQ(pending_candidate_record("candidate:1 1 udp 5 10.0.0.1 9 typ host", std::string("0"), 0),
            R"({"candidate":"candidate:1 1 udp 5 10.0.0.1 9 typ host","sdpMLineIndex":0,"sdpMid":"0"})");
  EXPECT_EQ(pending_candidate_record("c", std::nullopt, std::nullopt),
            R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})");
  auto back = read_pending_candidate(R"({"candidate":"c","sdpMLineIndex":null,"sdpMid":null})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->candidate, "c");
  EXPECT_EQ(back->sdp_mid, std::nullopt);
  EXPECT_EQ(back->sdp_mline_index, std::nullopt);
  auto odd = read_pending_candidate(R"({"candidate":5,"sdpMLineIndex":-1,"sdpMid":3})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->candidate, "");
  EXPECT_EQ(odd->sdp_mline_index, std::nullopt);
  EXPECT_FALSE(read_pending_candidate("{nope").ok());
}

TEST(CodecRefusal, EitherPhraseInAnyCase) {
  EXPECT_TRUE(codec_refused("unable to start track: codec video/H265 is not supported by remote"));
  EXPECT_TRUE(codec_refused("UNABLE TO START TRACK"));
  EXPECT_TRUE(codec_refused("codec Not Supported By Remote"));
  EXPECT_FALSE(codec_refused("DTLS handshake failed"));
}

}  // namespace
}  // namespace streaming
