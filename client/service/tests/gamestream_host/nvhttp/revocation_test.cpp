// Revoking a client and ending every session on a real host record: rights, sessions, peer
// entries and the active client; the launch lock held by a launch keeps both waiting; the ready
// flag restored only on a host that still runs.

#include <gtest/gtest.h>

#include <algorithm>

#include "gamestream_host/host_state.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/relay.h"
#include "gamestream_host/revocation.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"

namespace gamestream_host {
namespace {

struct Revocation : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<GameStreamHost> host = create_host(HostOptions{std::string("Desk"), {}});
  std::shared_ptr<GameStreamPortBlock> block = std::make_shared<GameStreamPortBlock>();

  void SetUp() override {
    host->running->store(true);
    host->ready->store(true);
    block->peer_registry = std::make_shared<MediaPeerTable>();
    host->udp_network = block;
    ASSERT_TRUE(rt.block_on(set_signaling_host_id(host->control->capabilities, "h")));
  }
  void add_session(std::uint32_t id, const std::string& client, SessionState state = SessionState::Active) {
    rt.block_on([](std::shared_ptr<GameStreamHost> h, std::uint32_t id, std::string client,
                   SessionState state) -> runtime::Task<void> {
      GameStreamSession s;
      s.session_id = id;
      s.client_id = client;
      s.state = state;
      auto table = co_await h->media->sessions->lock();
      table->emplace(id, std::move(s));
    }(host, id, client, state));
    block->peer_registry->insert(id, PeerEntry{});
  }
  void set_active(std::optional<std::string> client) {
    rt.block_on([](std::shared_ptr<GameStreamHost> h, std::optional<std::string> c) -> runtime::Task<void> {
      auto a = co_await h->control->active_client->lock();
      *a = c;
    }(host, client));
  }
  std::optional<std::string> active() {
    return rt.block_on([](std::shared_ptr<GameStreamHost> h) -> runtime::Task<std::optional<std::string>> {
      auto a = co_await h->control->active_client->lock();
      co_return *a;
    }(host));
  }
  std::vector<std::uint32_t> sessions() {
    return rt.block_on([](std::shared_ptr<GameStreamHost> h) -> runtime::Task<std::vector<std::uint32_t>> {
      auto t = co_await h->media->sessions->lock();
      std::vector<std::uint32_t> ids;
      for (auto& [id, s] : *t) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      co_return ids;
    }(host));
  }
  bool verify(const std::string& client, const std::string& token) {
    return rt.block_on(verify_launch_capability(host->control->capabilities,
                                                {{"uniqueid", client}, {"hostid", "h"}, {"launch_token", token}}, false));
  }
};

TEST_F(Revocation, ARevokedClientLosesItsRightsAndSessionsAndTheActiveClientMovesOn) {
  auto a = rt.block_on(authorize_client(host->control->capabilities, "a"));
  auto b = rt.block_on(authorize_client(host->control->capabilities, "b"));
  add_session(1, "a");
  add_session(2, "a", SessionState::Terminated);
  add_session(3, "b");
  set_active("a");
  rt.block_on(revoke_client(host, "a"));
  EXPECT_FALSE(verify("a", a->launch_token));
  EXPECT_TRUE(verify("b", b->launch_token));
  EXPECT_EQ(sessions(), std::vector<std::uint32_t>{3});
  EXPECT_FALSE(block->peer_registry->find(1));
  EXPECT_TRUE(block->peer_registry->find(3));
  EXPECT_EQ(active(), std::optional<std::string>("b"));
  // Another client's revocation leaves the active client; the last one empties it.
  rt.block_on(revoke_client(host, "nobody here"));
  EXPECT_EQ(active(), std::optional<std::string>("b"));
  rt.block_on(revoke_client(host, "b"));
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_TRUE(rt.block_on(refresh_authorized_clients(host->control->capabilities)).authorized_clients.empty());
}

TEST_F(Revocation, BothWaitForALaunchThatHoldsTheLaunchLock) {
  add_session(1, "a");
  auto held = rt.block_on(host->control->config.launch_lock->lock());
  auto revoking = rt.spawn(revoke_client(host, "a"));
  auto ending = rt.spawn(shutdown_sessions(host));
  runtime::testing::settle(rt);
  EXPECT_FALSE(revoking.is_finished());
  EXPECT_FALSE(ending.is_finished());
  EXPECT_EQ(sessions(), std::vector<std::uint32_t>{1});
  held.release();
  ASSERT_TRUE(test_support::eventually([&] { return revoking.is_finished() && ending.is_finished(); }));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(Revocation, EndingEverySessionForgetsTheHostIdAndKeepsARunningHostReady) {
  logging::ScopedCapture logs("velmora_host::gamestream_host=warn,off");
  auto a = rt.block_on(authorize_client(host->control->capabilities, "a"));
  add_session(1, "a");
  add_session(2, "b");
  set_active("a");
  rt.block_on(shutdown_sessions(host));
  EXPECT_TRUE(host->ready->load());
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(block->peer_registry->size(), 0u);
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_FALSE(verify("a", a->launch_token));
  EXPECT_FALSE(host->control->media_running->load());
  // No host id any more: refused without a line, then issued once an id is set.
  EXPECT_FALSE(rt.block_on(authorize_client(host->control->capabilities, "a")));
  EXPECT_TRUE(logs.short_lines().empty());
  ASSERT_TRUE(rt.block_on(set_signaling_host_id(host->control->capabilities, "h2")));
  EXPECT_TRUE(rt.block_on(authorize_client(host->control->capabilities, "a")));
  // A host that has begun to stop stays not ready.
  begin_stop(*host);
  rt.block_on(shutdown_sessions(host));
  EXPECT_FALSE(host->ready->load());
}

struct Relay : Revocation {
  void SetUp() override {
    Revocation::SetUp();
    block->tcp_port = 48989;
  }
  base::Result<NativeResponse> relay(const std::string& viewer, const std::string& path, Query q) {
    return rt.block_on(handle_native_request(host, viewer, path, std::move(q)));
  }
};

TEST_F(Relay, OnlyTheVouchedViewerIsServedOnTheThreePaths) {
  const std::string mismatch = "GameStream control request viewer identity mismatch";
  EXPECT_EQ(relay("a", "/serverinfo", {{"uniqueid", "A"}}).error(), mismatch);
  EXPECT_EQ(relay("a", "/serverinfo", {}).error(), mismatch);
  EXPECT_EQ(relay(std::string(129, 'a'), "/serverinfo", {{"uniqueid", std::string(129, 'a')}}).error(), mismatch);
  EXPECT_EQ(relay("a/b", "/serverinfo", {{"uniqueid", "a/b"}}).error(), mismatch);
  for (const char* path : {"/resume", "/applist", "/pair", "/serverinfo/"}) {
    EXPECT_EQ(relay("a", path, {{"uniqueid", "a"}}).error(), "Unsupported GameStream control request path") << path;
  }
  // /serverinfo relayed is the TLS body.
  auto info = relay("a", "/serverinfo", {{"uniqueid", "a"}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status_code, 200);
  const std::string tls = rt.block_on(host->control->launch->serverinfo_response({{"uniqueid", "a"}}, 48989));
  EXPECT_EQ(info->body, split_native_reply(tls)->body);
  EXPECT_NE(info->body.find("<HttpsPort>48989</HttpsPort>"), std::string::npos);

  // /cancel without a session: the single-line 401, the right kept.
  auto right = rt.block_on(authorize_client(host->control->capabilities, "a"));
  auto refused = relay("a", "/cancel", {{"uniqueid", "a"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_code, 401);
  EXPECT_EQ(refused->body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"401\"><cancel>0</cancel>"
                           "<error>Client not authorized</error></root>");
  EXPECT_TRUE(verify("a", right->launch_token));
  // A session that already ended still counts: the client is revoked.
  add_session(5, "a", SessionState::Terminated);
  auto cancelled = relay("a", "/cancel", {{"uniqueid", "a"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status_code, 200);
  EXPECT_EQ(cancelled->body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><cancel>1</cancel></root>");
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(verify("a", right->launch_token));

  host->udp_network.reset();
  EXPECT_EQ(relay("a", "/serverinfo", {{"uniqueid", "a"}}).error(), "GameStream listener block is unavailable");
  host->ready->store(false);
  EXPECT_EQ(relay("a", "/resume", {{"uniqueid", "a"}}).error(), "GameStream host is not ready");
  EXPECT_EQ(rt.block_on(handle_native_request(nullptr, "a", "/serverinfo", {{"uniqueid", "a"}})).error(),
            "GameStream host is not ready");
}

TEST(RelaySplit, StatusAndBodyComeFromTheHead) {
  auto ok = split_native_reply("HTTP/1.1 +401 Unauthorized\r\nX: y\r\n\r\nbody\r\n\r\nmore");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status_code, 401);
  EXPECT_EQ(ok->body, "body\r\n\r\nmore");
  for (const char* bad : {"", "HTTP/1.1\r\n\r\n", "HTTP/1.1 65536 X\r\n\r\n", "HTTP/1.1 + X\r\n\r\n",
                          "HTTP/1.1 -1 X\r\n\r\n", "HTTP/1.1 2x0 X\r\n\r\n"}) {
    EXPECT_EQ(split_native_reply(bad).error(), "Native GameStream response has an invalid status line") << bad;
  }
  EXPECT_EQ(split_native_reply("HTTP/1.1 200 OK\n\nbody").error(),
            "Native GameStream response is missing its body separator");
}

}  // namespace
}  // namespace gamestream_host
