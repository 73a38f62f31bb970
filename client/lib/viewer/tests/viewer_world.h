// One viewer's services over the scripted signaling, peers and GameStream client, on the paused
// clock; a test fixture for the connection manager and the connect flow.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "gamestream_fakes.h"
#include "connection_manager.h"
#include "remote_session_service.h"
#include "viewer_context.h"
#include "viewer_fakes.h"

namespace app::testing {

class ViewerWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.pause();
    sig = std::make_shared<FakeSignaling>();
    peers = std::make_shared<FakePeerFactory>(&events);
    route = std::make_shared<FakeGsRoute>(&events, clock);
    ctx = std::make_unique<ViewerContext>(clock);
    ctx->signaling = sig;
    ctx->peers = peers;
    ctx->gameStream = route;
    ctx->settings = [this] { return settings; };
    manager = std::make_shared<ConnectionManagerNotifier>(*ctx, [this](const QString& id) {
      auto& s = sessions[id];
      if (!s) s = std::make_shared<RemoteSessionNotifier>(id, *ctx);
      return s;
    });
  }
  void TearDown() override {
    manager->dispose();
    drainMicrotasks();
    for (auto& [id, s] : sessions) s->dispose();
    peers->releaseAll();
    drainMicrotasks();
    manager.reset();
    sessions.clear();
    drainMicrotasks();
    EXPECT_EQ(clock.pendingCount(), 0) << "a timer outlived the test";
  }
  void advance(std::int64_t ms) { testing::advance(clock, ms); }
  std::int64_t now() const { return clock.nowMs(); }

  Clock clock;

  EventLog events;
  std::shared_ptr<FakeSignaling> sig;
  std::shared_ptr<FakePeerFactory> peers;
  std::shared_ptr<FakeGsRoute> route;
  std::unique_ptr<ViewerContext> ctx;
  ViewerSettings settings;
  std::map<QString, std::shared_ptr<RemoteSessionNotifier>> sessions;
  std::shared_ptr<ConnectionManagerNotifier> manager;
};

}  // namespace app::testing
