// The worker's binding: viewer entries, the answers with no host object or no streaming
// service yet, the host status read back, and ShutdownService's detached stop thread.

#include "host_control/worker_hosting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "runtime/runtime.h"
#include "test_support/eventually.h"

using namespace std::chrono_literals;
namespace hc = host_control;

TEST(WorkerHosting, ViewerEntriesCountWholeSecondsAndNeverGoNegative) {
  streaming::ViewerMap viewers;
  auto now = runtime::Clock::now();
  viewers["a"].viewer_name = "Alice";
  viewers["a"].connected->store(true);
  viewers["a"].created_at = now - 2500ms;
  viewers["b"].viewer_name = "Bob";
  viewers["b"].created_at = now + 10s;  // ahead of the clock
  auto entries = hc::viewer_entries(viewers, now);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[0].name, "Alice");
  EXPECT_TRUE(entries[0].connected);
  EXPECT_EQ(entries[0].connected_secs, 2u);
  EXPECT_EQ(entries[1].id, "b");
  EXPECT_FALSE(entries[1].connected);
  EXPECT_EQ(entries[1].connected_secs, 0u);
}

TEST(WorkerHosting, HostWithoutServiceAndTheStopThread) {
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  hc::WebRtcTasks::Seams seams;
  seams.run_host = [](std::shared_ptr<host::WebRtcHost> h) -> runtime::Task<base::Status> {
    {
      auto status = co_await h->webrtc_status->lock();
      status->connection_code = "123 456";
      status->viewer_connected = true;
    }
    while (h->running->load()) co_await runtime::sleep(5ms);
    co_return base::ok();
  };
  std::promise<std::thread::id> stopped;
  hc::WorkerHosting hosting(std::move(seams), [&] { stopped.set_value(std::this_thread::get_id()); });

  EXPECT_EQ(rt.block_on(hosting.webrtc_status()), std::nullopt);
  EXPECT_TRUE(rt.block_on(hosting.list_viewers()).empty());
  rt.block_on(hosting.kick_viewer("v"));

  rt.block_on(hosting.launch_webrtc(hc::WebRtcKind::HostMode, "wss://x", std::nullopt, "Desk"));
  EXPECT_TRUE(hosting.webrtc_running());
  ASSERT_TRUE(test_support::eventually([&] {
    auto s = rt.block_on(hosting.webrtc_status());
    return s && s->connection_code == "123 456";
  }));
  // A host whose streaming service is not up yet lists nobody and kicks nothing.
  EXPECT_TRUE(rt.block_on(hosting.list_viewers()).empty());
  rt.block_on(hosting.kick_viewer("v"));
  rt.block_on(hosting.stop_webrtc("stop request"));
  EXPECT_FALSE(hosting.webrtc_running());

  hosting.stop_service();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}
