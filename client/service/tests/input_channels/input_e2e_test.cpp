// End to end: aiortc as the viewer sends 1,000 moves on input-realtime; the host's channel
// callbacks and handlers hand them to a socket-mode sender, and the input helper's socket
// receives them in order, with no line logged per event.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "input_channels/input_channels.h"
#include "input_helper/input_socket.h"
#include "logging/setup.h"
#include "platform/local_socket.h"
#include "rtc/executor.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"
#include "streaming/callbacks.h"
#include "streaming/input_slot.h"
#include "test_support/eventually.h"
#include "test_support/peer_process.h"
#include "test_support/rtc_peer.h"
#include "test_support/temp_dir.h"
#include "built_paths.h"

namespace {

namespace ls = platform::local_socket;
using namespace std::chrono_literals;

TEST(InputChannelsEndToEnd, AiortcMovesOnRealtimeArriveInOrderWithoutPerEventLines) {
  if (std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") != 0) GTEST_SKIP() << "python3-aiortc missing";
  logging::ScopedCapture cap{"debug"};
  input_channels::reset_input_channel_state();
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};

  test_support::TempDir dir;
  auto server = ls::Server::listen(dir.path / "in", {.kind = input_helper::kInputSocketKind});
  ASSERT_TRUE(server);
  auto sender = input_sender::InputSender(dir.path / "in", [](const auto&) { return base::ok(); });
  ASSERT_TRUE(sender.connect(1, [](auto) { return true; }));
  auto helper = server->accept();
  ASSERT_TRUE(helper);
  auto slot = std::make_shared<streaming::InputSenderSlot>();
  streaming::set_input_sender(*slot, input_channels::make_channel_sender(std::move(sender)));

  rtc::ThreadExecutor events;  // the channel events in order, as the host delivers them
  auto pc = rtc::Api::with_defaults().new_peer_connection({}, events.executor()).value();
  auto reliable = pc->create_data_channel("input-reliable").value();
  rtc::DataChannelInit rti;
  rti.ordered = false;
  rti.max_retransmits = 0;
  auto realtime = pc->create_data_channel("input-realtime", rti).value();
  streaming::InputMessageContext ctx;
  ctx.viewer_id = "aiortc";
  ctx.input_sender = slot;
  ctx.last_activity = std::make_shared<streaming::LastActivity>(runtime::Clock::now());
  streaming::install_input_message_callbacks(reliable, *realtime, rt.executor(),
                                             std::make_shared<input_channels::InputChannelHandlers>(), ctx);

  test_support::Waiter w;
  std::mutex m;
  std::string answer;
  bool sent = false;
  std::optional<test_support::PeerProcess> proc;
  proc.emplace(std::vector<std::string>{"/usr/bin/python3", std::string(VELMORA_INPUT_VIEWER)},
               [&](const std::string& kind, const std::string& payload) {
                 {
                   std::lock_guard l(m);
                   if (kind == "answer") answer = payload;
                   if (kind == "stat" && payload == "sent") sent = true;
                 }
                 w.notify();  // not under `m`: the waiting side takes `m` under the waiter's lock
               });
  test_support::CandidateGate gate(*pc, [&](const rtc::IceCandidateInit& c) {
    proc->send("candidate", c.sdp_mid.value_or("0") + ":" + c.candidate);
  });
  auto started = test_support::offer_and_apply_answer(
      *pc, gate, [&](const std::string& sdp) { proc->send("offer", sdp); }, {w, m, answer}, 40s);
  ASSERT_TRUE(started.ok()) << started.error();

  std::vector<std::int32_t> xs;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (xs.size() < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buf[16];
    if (!helper->read_exact(buf, ls::Wait{.timeout = 2000ms})) {
      std::lock_guard l(m);
      if (sent) break;  // nothing more is coming
      continue;
    }
    auto r = input_helper::decode(buf);
    ASSERT_EQ(r->event_type, 1);
    xs.push_back(r->param1);
  }
  proc.reset();  // quit, stopped, its reader joined
  pc->close();

  ASSERT_EQ(xs.size(), 1000u);
  for (std::int32_t i = 0; i < 1000; ++i) ASSERT_EQ(xs[static_cast<std::size_t>(i)], i) << "out of order at " << i;
  for (const auto& e : cap.sink().events()) {
    EXPECT_EQ(e.message.find("Mouse event"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("Non-realtime"), std::string::npos) << e.message;
  }
}

}  // namespace
