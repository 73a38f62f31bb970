// The signaling client against an independent WebSocket server (python3-websockets).

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/clock.h"
#include "test_support/child_process.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "signaling/client.h"
#include "signaling/device_identity.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace signaling {
namespace {

using test_support::ChildProcess;
using testing::eventually;
using testing::run_for;

std::string source_dir() {
  const char* s = std::getenv("VELMORA_SOURCE_DIR");
  return s ? s : ".";
}

class SignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server.expect("PORT ");
    ASSERT_TRUE(port) << "test server did not start";
    base_url = "http://127.0.0.1:" + *port;
  }

  SharedSignalingClient make(std::optional<std::string> token) {
    return make_shared_client(base_url, std::move(token));
  }

  base::Status connect_now(const SharedSignalingClient& c) {
    auto r = run_for(rt, [](SharedSignalingClient c) -> runtime::Task<base::Status> {
      auto g = co_await c->lock();
      co_return co_await connect(*g);
    }(c));
    return r ? *r : base::Status(base::Err("connect did not finish"));
  }

  base::Status send_now(const SharedSignalingClient& c, SignalingMessage m) {
    auto r = run_for(rt, [](SharedSignalingClient c, SignalingMessage m) -> runtime::Task<base::Status> {
      auto g = co_await c->lock();
      co_return co_await send(*g, std::move(m));
    }(c, std::move(m)));
    return r ? *r : base::Status(base::Err("send did not finish"));
  }

  IncomingReceiver subscribe_now(const SharedSignalingClient& c, bool priority = false) {
    auto r = run_for(rt, priority ? subscribe_priority(c) : subscribe(c));
    EXPECT_TRUE(r && r->ok());
    return r && r->ok() ? std::move(**r) : IncomingReceiver();
  }

  runtime::broadcast::RecvResult<SignalingMessage> next(IncomingReceiver& rx) {
    auto r = run_for(rt, rx.recv());
    return r ? std::move(*r) : runtime::broadcast::RecvResult<SignalingMessage>{};
  }

  ClosedFlag closed_flag(const SharedSignalingClient& c) {
    ClosedFlag flag;
    run_for(rt, [](SharedSignalingClient c, ClosedFlag* f) -> runtime::Task<int> {
      auto g = co_await c->lock();
      *f = g->transport_closed;
      co_return 0;
    }(c, &flag));
    return flag;
  }

  std::size_t count_lines(const std::string& line) {
    auto lines = capture.short_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool saw(const std::string& line) {
    return eventually([&] { return count_lines(line) > 0; });
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"trace"};
  ChildProcess server{{"/usr/bin/python3", source_dir() + "/client/service/tests/signaling/ws_server.py"}};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::string base_url;
};

const std::string kTarget = "velmora_host::signaling";

TEST_F(SignalingClientTest, ConnectsToWsWithEncodedTokenAndPingsAtOnceThenOnSchedule) {
  auto client = make(std::string("a b+/\xC3\xA9~-._Z9"));
  ASSERT_TRUE(connect_now(client).ok());

  EXPECT_EQ(server.expect("OPEN "), "/ws?token=a%20b%2B%2F%C3%A9~-._Z9");
  auto headers = server.expect("HEADERS ");
  ASSERT_TRUE(headers);
  // Only the opening handshake's own headers go out.
  for (const char* name :
       {"\"Host\"", "\"Upgrade\"", "\"Connection\"", "\"Sec-WebSocket-Key\"", "\"Sec-WebSocket-Version\""})
    EXPECT_NE(headers->find(name), std::string::npos) << name << " in " << *headers;
  EXPECT_EQ(headers->find("User-Agent"), std::string::npos) << *headers;
  EXPECT_EQ(std::count(headers->begin(), headers->end(), '['), 6) << *headers;  // outer list and five pairs

  EXPECT_EQ(server.expect("RECV "), R"({"type":"Ping"})");
  std::string ws = "ws" + base_url.substr(4) + "/ws";
  EXPECT_EQ(count_lines("INFO " + kTarget + ": Connecting to authenticated signaling server: " + ws), 1u);
  EXPECT_EQ(count_lines("INFO " + kTarget + ": Connected to signaling server"), 1u);
  for (auto& l : capture.short_lines()) EXPECT_EQ(l.find("token"), std::string::npos) << l;

  runtime::testing::advance(rt, 24999ms);
  EXPECT_FALSE(server.read_line(300ms)) << "no ping before the interval";
  runtime::testing::advance(rt, 1ms);
  EXPECT_EQ(server.expect("RECV "), R"({"type":"Ping"})");

  // Messages from senders travel the same queue in order.
  ASSERT_TRUE(send_now(client, msg::PeerDisconnected{"v1"}).ok());
  EXPECT_EQ(server.expect("RECV "), R"({"type":"PeerDisconnected","payload":{"peer_id":"v1"}})");
}

TEST_F(SignalingClientTest, UrlWithoutTokenHasNoQuery) {
  auto client = make(std::nullopt);
  ASSERT_TRUE(connect_now(client).ok());
  EXPECT_EQ(server.expect("OPEN "), "/ws");
}

TEST_F(SignalingClientTest, TwoSubscribersReceiveEveryMessageInOrderAfterTheSideEffects) {
  std::vector<std::string> persisted;
  std::mutex mu;
  set_device_identity_sink([&](const std::string& id) {
    std::lock_guard l(mu);
    persisted.push_back(id);
  });
  auto client = make(std::string("t"));
  ASSERT_TRUE(connect_now(client).ok());
  auto normal = subscribe_now(client);
  auto priority = subscribe_now(client, true);
  ASSERT_TRUE(server.expect("RECV "));

  std::vector<std::string> frames = {
      R"({"type":"Registered","payload":{"client_id":"c-1","connection_code":"123 456","device_id":"d-9"}})",
      R"({"type":"ConnectionRequest","payload":{"viewer_id":"v-1","viewer_name":"Laptop","codec":null}})",
      R"({"type":"Pong"})",
      R"({"type":"DeviceRegistered","payload":{"client_id":"c-2","device_id":"d-10"}})",
      R"({"type":"Error","payload":{"message":"nope"}})",
      R"({"type":"Registered","payload":{"client_id":"c-3"}})",
  };
  for (int i = 0; i < 20; ++i)
    frames.push_back(R"({"type":"PeerDisconnected","payload":{"peer_id":"p)" + std::to_string(i) + R"("}})");
  for (auto& f : frames) server.write_line("text " + f);

  for (IncomingReceiver* rx : {&normal, &priority}) {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto r = next(*rx);
      ASSERT_TRUE(r.value) << "message " << i;
      got.push_back(std::string(variant_name(*r.value)));
    }
    EXPECT_EQ(got[0], "Registered");
    EXPECT_EQ(got[3], "DeviceRegistered");
    EXPECT_EQ(got[25], "PeerDisconnected");
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(persisted, (std::vector<std::string>{"d-9", "d-10"}));
  }
  // The last Registered had no code: the cell is cleared; DeviceRegistered left the id alone.
  auto cells = run_for(
      rt,
      [](SharedSignalingClient c) -> runtime::Task<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        TextCell id, code;
        {
          auto g = co_await c->lock();
          id = g->client_id;
          code = g->connection_code;
        }
        auto a = co_await id->lock();
        auto b = co_await code->lock();
        co_return std::make_pair(*a, *b);
      }(client));
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->first, "c-3");
  EXPECT_EQ(cells->second, std::nullopt);

  auto has = [&](const std::string& l) { return count_lines(l) == 1; };
  EXPECT_TRUE(has("INFO " + kTarget + ": Registered with ID: c-1, code: Some(<masked>)"));
  EXPECT_TRUE(has("INFO " + kTarget + ": Registered with ID: c-3, code: None"));
  EXPECT_TRUE(has("INFO " + kTarget + ": >>> ConnectionRequest from Laptop (v-1)"));
  EXPECT_TRUE(has("INFO " + kTarget + ": >>> DeviceRegistered: client=c-2, device=d-10"));
  EXPECT_TRUE(has("WARN " + kTarget + ": >>> Server Error: nope"));
  EXPECT_TRUE(has("TRACE " + kTarget + ": Received: Pong"));
  // The handle's own receiver counts too.
  EXPECT_GE(count_lines("TRACE " + kTarget + ": Broadcast to 3 receivers"), frames.size());
  set_device_identity_sink(nullptr);
}

TEST_F(SignalingClientTest, MalformedFrameLogsOneMaskedWarnAndTheConnectionStaysUp) {
  auto client = make(std::string("t"));
  ASSERT_TRUE(connect_now(client).ok());
  auto rx = subscribe_now(client);
  ASSERT_TRUE(server.expect("RECV "));

  const std::string secret = "SECRETUPLOADTOKEN0123456789";
  server.write_line(R"(text {"type":"RequestLogs","payload":{"upload_token":")" + secret +
                    R"(","request_id":"r"}} trailing)");
  server.write_line("binary");
  server.write_line("ping");
  server.write_line(R"(text {"type":"Disconnect"})");

  auto r = next(rx);
  ASSERT_TRUE(r.value);
  EXPECT_TRUE(std::holds_alternative<msg::Disconnect>(*r.value));
  std::vector<std::string> warns;
  for (auto& e : capture.sink().events())
    if (e.level == logging::Level::Warn) warns.push_back(e.message);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("Failed to parse message: ", 0), 0u) << warns[0];
  EXPECT_NE(warns[0].find(" - raw: "), std::string::npos) << warns[0];
  EXPECT_EQ(warns[0].find(secret.substr(0, 6)), std::string::npos) << warns[0];
  EXPECT_LE(warns[0].size() - warns[0].find(" - raw: "), 100u) << warns[0];
  EXPECT_NE(warns[0].find("bytes"), std::string::npos) << warns[0];
  // Binary frames and WebSocket pings leave no line; the Disconnect leaves its Received line.
  EXPECT_TRUE(saw("INFO " + kTarget + ": Received: Disconnect"));
  std::size_t info_lines = 0;
  for (auto& e : capture.sink().events())
    if (e.level == logging::Level::Info && e.message.rfind("Received", 0) == 0) ++info_lines;
  EXPECT_EQ(info_lines, 1u);
  bool closed = false;
  {
    auto g = run_for(rt, [](SharedSignalingClient c) -> runtime::Task<bool> {
      auto g = co_await c->lock();
      co_return g->transport_closed->load();
    }(client));
    closed = g.value_or(true);
  }
  EXPECT_FALSE(closed);
}

TEST_F(SignalingClientTest, ServerCloseEndsTheReaderSetsTheFlagAndEndsTheBroadcastAfterItsBacklog) {
  auto client = make(std::string("t"));
  ASSERT_TRUE(connect_now(client).ok());
  auto rx = subscribe_now(client);
  ClosedFlag flag = closed_flag(client);
  ASSERT_TRUE(server.expect("RECV "));

  server.write_line(R"(text {"type":"Ping"})");
  server.write_line("close");
  ASSERT_TRUE(saw("WARN " + kTarget + ": Signaling WebSocket reader stopped"));
  EXPECT_TRUE(flag->load());
  auto lines = capture.short_lines();
  auto closed = std::find(lines.begin(), lines.end(), "INFO " + kTarget + ": WebSocket closed");
  auto stopped = std::find(lines.begin(), lines.end(), "WARN " + kTarget + ": Signaling WebSocket reader stopped");
  EXPECT_TRUE(closed < stopped);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "WARN " + kTarget + ": Signaling WebSocket writer stopped"),
            lines.end());

  // The broadcast still closes only when the reader's publishing end is gone, which it is now.
  auto first = next(rx);
  ASSERT_TRUE(first.value);
  EXPECT_TRUE(std::holds_alternative<msg::Ping>(*first.value));
  EXPECT_TRUE(next(rx).closed);
}

TEST_F(SignalingClientTest, ServerSilentForSixtySecondsClosesTheTransport) {
  auto client = make(std::string("t"));
  ASSERT_TRUE(connect_now(client).ok());
  ClosedFlag flag = closed_flag(client);
  ASSERT_TRUE(server.expect("RECV "));

  // Any frame restarts the count.
  runtime::testing::advance(rt, 40s);
  server.write_line(R"(text {"type":"Pong"})");
  ASSERT_TRUE(saw("TRACE " + kTarget + ": Received: Pong"));
  runtime::testing::advance(rt, 40s);
  EXPECT_FALSE(eventually([&] { return flag->load(); }, 300ms));
  runtime::testing::advance(rt, 20s);
  ASSERT_TRUE(saw("WARN " + kTarget + ": No frame from the signaling server for 60 s"));
  EXPECT_TRUE(saw("WARN " + kTarget + ": Signaling WebSocket reader stopped"));
  EXPECT_TRUE(flag->load());
}

TEST_F(SignalingClientTest, ServerTextsReachTheLogAsExcerpts) {
  auto client = make(std::string("t"));
  ASSERT_TRUE(connect_now(client).ok());
  auto rx = subscribe_now(client);
  ASSERT_TRUE(server.expect("RECV "));
  const std::string big(30000, 'q');
  server.write_line(R"(text {"type":"Error","payload":{"message":"line\n)" + big + R"("}})");
  server.write_line(R"(text {"type":"ConnectionRequest","payload":{"viewer_id":"v","viewer_name":")" + big +
                    R"(","codec":null,"gamestream_authorized":false,"gamestream_first":false}})");
  server.write_line(R"(text {"type":")" + big + R"("})");
  server.write_line(R"(text {"type":"Disconnect"})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(rx).value);
  ASSERT_TRUE(saw("INFO " + kTarget + ": Received: Disconnect"));
  std::size_t long_values = 0;
  for (const auto& line : capture.lines()) {
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
    if (line.find(" bytes)") != std::string::npos) ++long_values;
  }
  EXPECT_EQ(long_values, 3u);
}

TEST_F(SignalingClientTest, ReconnectAbortsTheOldTasksQuietlyAndResetsTheFlag) {
  auto client = make(std::string("t"));
  ASSERT_TRUE(connect_now(client).ok());
  auto old_rx = subscribe_now(client);
  ASSERT_TRUE(server.expect("RECV "));
  server.write_line("drop");  // the old transport fails: the flag goes up
  ASSERT_TRUE(saw("WARN " + kTarget + ": Signaling WebSocket reader stopped"));

  ASSERT_TRUE(connect_now(client).ok());
  EXPECT_EQ(count_lines("INFO " + kTarget + ": Aborted 3 old signaling tasks before reconnect"), 1u);
  auto state = run_for(rt, [](SharedSignalingClient c) -> runtime::Task<std::pair<bool, std::size_t>> {
    auto g = co_await c->lock();
    co_return std::make_pair(g->transport_closed->load(), g->tasks.size());
  }(client));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->first);
  EXPECT_EQ(state->second, 3u);
  EXPECT_TRUE(next(old_rx).closed);

  // A third connect aborts a live reader: it leaves no stop line and the flag stays down.
  ASSERT_TRUE(server.expect("RECV "));
  ASSERT_TRUE(connect_now(client).ok());
  EXPECT_EQ(count_lines("INFO " + kTarget + ": Aborted 3 old signaling tasks before reconnect"), 2u);
  EXPECT_TRUE(server.expect("GONE"));
  EXPECT_EQ(count_lines("WARN " + kTarget + ": Signaling WebSocket reader stopped"), 1u);
  EXPECT_EQ(count_lines("WARN " + kTarget + ": Signaling WebSocket writer stopped"), 0u);
}

TEST_F(SignalingClientTest, BeforeAnyConnectSendSucceedsSilentlyAndSubscribeFails) {
  auto client = make(std::string("t"));
  EXPECT_TRUE(send_now(client, msg::Ping{}).ok());
  auto a = run_for(rt, subscribe(client));
  auto b = run_for(rt, subscribe_priority(client));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->error(), "Signaling receiver was not initialized");
  EXPECT_EQ(b->error(), "Priority signaling receiver was not initialized");
}

TEST_F(SignalingClientTest, FailedConnectsLeaveTheHandleFailedWithoutTheToken) {
  struct Case {
    std::string base;
    bool after_success;
  };
  // Plain ws:// off loopback is refused before any connection is tried.
  for (const Case& c : {Case{"HTTPS://127.0.0.1:1", false}, Case{"localhost", false}, Case{"http://10.1.2.3:1", false},
                        Case{"http://127.0.0.1:1", true}}) {
    SCOPED_TRACE(c.base);
    auto client = make_shared_client(c.after_success ? base_url : c.base, std::string("SECRET"));
    if (c.after_success) {
      ASSERT_TRUE(connect_now(client).ok());
      run_for(rt, [](SharedSignalingClient cl, std::string b) -> runtime::Task<int> {
        auto g = co_await cl->lock();
        g->signaling_url = b;
        co_return 0;
      }(client, c.base));
    }
    auto st = connect_now(client);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().find("SECRET"), std::string::npos) << st.error();
    if (c.base.find("10.1.2.3") != std::string::npos) {
      EXPECT_NE(st.error().find("only https/wss"), std::string::npos) << st.error();
    }
    auto state = run_for(rt, [](SharedSignalingClient cl) -> runtime::Task<std::pair<bool, bool>> {
      auto g = co_await cl->lock();
      co_return std::make_pair(g->tasks.empty() && !g->writer_tx, g->incoming_rx.has_value());
    }(client));
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->first);
    EXPECT_EQ(state->second, c.after_success);  // the old broadcast's receiver stays
    EXPECT_TRUE(send_now(client, msg::Ping{}).ok());
  }
}

}  // namespace
}  // namespace signaling
