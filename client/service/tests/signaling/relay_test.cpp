// The signaling client registered as a host on the development relay, with a viewer talking to it.

#include <gtest/gtest.h>

#include "logging/setup.h"
#include "messages/json.h"
#include "runtime/runtime.h"
#include "signaling/client.h"
#include "test_support/dev_relay.h"
#include "test_util.h"

namespace signaling {
namespace {

using testing::run_for;

std::string field(const std::string& json, std::string_view path1, std::string_view path2 = {}) {
  auto v = messages::parse_json_value(json);
  if (!v) return {};
  const messages::Value* x = v->find(path1);
  if (x && !path2.empty() && x->is_object()) x = x->find(path2);
  return x && x->is_string() ? x->as_string() : std::string();
}

// The viewer side speaks raw JSON: its registration and connect request are client-app messages.
struct Viewer {
  WsHalves ws;
  runtime::Runtime& rt;
  void send(const std::string& text) {
    ASSERT_TRUE(run_for(rt, ws.write->send_text(text)).value_or(base::Err("x")).ok());
  }
  std::string next() {
    auto item = run_for(rt, ws.read->next());
    return item && item->kind == WsItem::Kind::Text ? item->data : std::string("<no frame>");
  }
};

TEST(SignalingThroughRelay, HostRegistersAndReceivesAViewersMessageWithTheSenderFilledIn) {
  logging::ScopedCapture capture{"info"};
  test_support::DevRelay relay;
  ASSERT_TRUE(relay.ok()) << relay.error();
  const std::string& token = relay.token();

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  auto host = make_shared_client(relay.url(), token);
  auto connected = run_for(rt, [](SharedSignalingClient c) -> runtime::Task<base::Status> {
    auto g = co_await c->lock();
    co_return co_await connect(*g);
  }(host));
  ASSERT_TRUE(connected && connected->ok()) << (connected ? connected->error() : "");
  auto sub = run_for(rt, subscribe_priority(host));
  ASSERT_TRUE(sub && sub->ok());
  IncomingReceiver rx = std::move(**sub);
  auto next_of = [&](auto* out) {
    using T = std::remove_pointer_t<decltype(out)>;
    for (int i = 0; i < 10; ++i) {
      auto r = run_for(rt, rx.recv());
      if (!r || !r->value) return false;
      if (auto* m = std::get_if<T>(&*r->value)) {
        *out = *m;
        return true;
      }
    }
    return false;
  };

  SignalingMessage reg = msg::RegisterHost{"box", "hk-1", std::nullopt, {}, std::nullopt, std::nullopt, {}};
  auto sent = run_for(rt, [](SharedSignalingClient c, SignalingMessage m) -> runtime::Task<base::Status> {
    auto g = co_await c->lock();
    co_return co_await send(*g, std::move(m));
  }(host, std::move(reg)));
  ASSERT_TRUE(sent && sent->ok());
  msg::Registered registered;
  ASSERT_TRUE(next_of(&registered));
  ASSERT_TRUE(registered.device_id);

  auto opened = run_for(rt, open_websocket("ws" + relay.url().substr(4) + "/ws?token=" + token));
  ASSERT_TRUE(opened && opened->ok()) << (opened ? opened->error() : "");
  Viewer viewer{std::move(**opened), rt};
  viewer.send(R"({"type":"RegisterViewer","payload":{"device_name":"laptop","device_id":"v-1"}})");
  std::string viewer_id = field(viewer.next(), "payload", "client_id");
  ASSERT_FALSE(viewer_id.empty());
  viewer.send(R"({"type":"DirectConnectRequest","payload":{"target_device_id":")" + *registered.device_id +
              R"(","pin":"","codec":"auto","gamestream_first":false}})");
  EXPECT_EQ(field(viewer.next(), "payload", "host_client_id"), registered.client_id);

  msg::ConnectionRequest request;
  ASSERT_TRUE(next_of(&request));
  EXPECT_EQ(request.viewer_id, viewer_id);
  EXPECT_EQ(request.viewer_name, "laptop");

  // The viewer claims to be someone else; the relay names the real sender.
  viewer.send(R"({"type":"SdpAnswer","payload":{"target_id":")" + registered.client_id +
              R"(","sdp":"v=0","from_id":"forged"}})");
  msg::SdpAnswer answer;
  ASSERT_TRUE(next_of(&answer));
  EXPECT_EQ(answer.from_id, viewer_id);
  EXPECT_EQ(answer.sdp, "v=0");
}

}  // namespace
}  // namespace signaling
