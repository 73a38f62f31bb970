// The WebRTC task's supervision: one task at a time, the stop's wait and the worker exit behind
// it, a task that ends by itself, and the restore at worker start.

#include "host_control/webrtc_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "idle_hosting.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test_support/eventually.h"

using namespace std::chrono_literals;
namespace hc = host_control;

namespace {

struct Loop {
  std::mutex mu;
  std::vector<std::shared_ptr<host::WebRtcHost>> hosts;
  std::atomic<int> alive{0};
  std::atomic<bool> ignore_stop{false};
  std::optional<std::string> fail;  // the loop ends at once with this error
  std::vector<int> exits;

  // A GameStream host whose start fails only for the server name "no-gs".
  struct StartingGameStream final : gamestream_host::GameStreamApi {
    runtime::Task<base::Result<std::optional<std::string>>> start(std::optional<std::string> name) override {
      if (name == "no-gs") co_return base::Err("GameStream TLS identity generation failed");
      co_return std::optional<std::string>("192.0.2.1");
    }
  };

  hc::WebRtcTasks::Seams seams(bool gamestream) {
    hc::WebRtcTasks::Seams s;
    s.run_host = [this](std::shared_ptr<host::WebRtcHost> h) -> runtime::Task<base::Status> {
      {
        std::lock_guard l(mu);
        hosts.push_back(h);
      }
      ++alive;
      if (fail) {
        --alive;
        co_return base::Err(*fail);
      }
      while (h->running->load() || ignore_stop) co_await runtime::sleep(5ms);
      --alive;
      co_return base::ok();
    };
    if (gamestream) s.gamestream = std::make_shared<StartingGameStream>();
    s.exit_process = [this](int code) {
      std::lock_guard l(mu);
      exits.push_back(code);
    };
    s.stop_limit = 1s;
    return s;
  }
};

class WebRtcTasksTest : public ::testing::Test {
 protected:
  logging::ScopedCapture cap{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{2, 1}};
  Loop loop;

  int count(const std::string& text) {
    int n = 0;
    for (auto& l : cap.short_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace

TEST_F(WebRtcTasksTest, StartStopAndReplace) {
  hc::WebRtcTasks tasks(loop.seams(true));
  // A stop with nothing ever started logs nothing.
  rt.block_on(tasks.stop("stop request"));
  EXPECT_TRUE(cap.short_lines().empty());

  auto fast = rt.block_on(tasks.launch(hc::WebRtcKind::HostMode, "wss://a", std::string("t"), "Desk"));
  EXPECT_EQ(fast, std::nullopt);
  EXPECT_TRUE(tasks.running());
  ASSERT_TRUE(test_support::eventually([&] { return loop.alive == 1; }));
  auto first = rt.block_on(tasks.current_host());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->always_on);
  EXPECT_EQ(first->access_token, "t");

  // Always-on replaces it: the old loop has ended before the new one starts.
  fast = rt.block_on(tasks.launch(hc::WebRtcKind::AlwaysOn, "wss://b", std::nullopt, "no-gs"));
  EXPECT_EQ(fast, "GameStream TLS identity generation failed");
  EXPECT_EQ(count("INFO velmora_host::ipc: WebRTC task terminated (always-on restart)"), 1);
  EXPECT_FALSE(first->running->load());
  ASSERT_TRUE(test_support::eventually([&] { return loop.alive == 1 && loop.hosts.size() == 2; }));
  auto second = rt.block_on(tasks.current_host());
  EXPECT_TRUE(second->always_on);
  EXPECT_NE(second, first);

  rt.block_on(tasks.stop("stop request"));
  EXPECT_EQ(count("WebRTC task terminated (stop request)"), 1);
  EXPECT_FALSE(tasks.running());
  EXPECT_EQ(loop.alive, 0);
  EXPECT_EQ(rt.block_on(tasks.current_host()), nullptr);
  EXPECT_TRUE(loop.exits.empty());
}

// A loop that fails ends its task and clears the flag; the host object stays until the next
// start, whose stop finds the finished task at once.
TEST_F(WebRtcTasksTest, TaskThatEndsByItself) {
  hc::WebRtcTasks tasks(loop.seams(false));
  loop.fail = "signaling refused";
  auto fast = rt.block_on(tasks.launch(hc::WebRtcKind::AutoStart, "wss://a", std::string("t"), "Desk"));
  EXPECT_EQ(fast, std::nullopt);
  EXPECT_EQ(count("WARN velmora_host::ipc: Restored always-on mode will use WebRTC only; GameStream unavailable: "), 1);
  ASSERT_TRUE(test_support::eventually([&] { return !tasks.running(); }));
  EXPECT_TRUE(test_support::eventually([&] {
    return count("ERROR velmora_host::ipc: WebRTC host (always-on auto-start) error: signaling refused") == 1;
  }));
  EXPECT_NE(rt.block_on(tasks.current_host()), nullptr);
  loop.fail.reset();
  rt.block_on(tasks.launch(hc::WebRtcKind::HostMode, "wss://a", std::nullopt, "Desk"));
  EXPECT_EQ(count("WebRTC task terminated (stale host-mode owner)"), 1);
  EXPECT_TRUE(tasks.running());
  rt.block_on(tasks.stop("stop request"));
}

// A task that ignores its cleared flag past the limit ends the worker with 75.
TEST_F(WebRtcTasksTest, StuckTaskEndsTheWorker) {
  hc::WebRtcTasks tasks(loop.seams(false));
  loop.ignore_stop = true;
  rt.block_on(tasks.launch(hc::WebRtcKind::HostMode, "wss://a", std::nullopt, "Desk"));
  ASSERT_TRUE(test_support::eventually([&] { return loop.alive == 1; }));
  auto start = std::chrono::steady_clock::now();
  rt.block_on(tasks.stop("stop request"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(loop.exits, std::vector<int>{75});
  EXPECT_EQ(count("ERROR velmora_host::ipc: WebRTC task did not terminate in 1s (stop request); restarting worker"), 1);
  EXPECT_EQ(count("WebRTC task terminated"), 0);
  loop.ignore_stop = false;
  EXPECT_TRUE(test_support::eventually([&] { return loop.alive == 0; }));
}

// The restore at worker start runs the auto-start kind, or nothing when hosting already runs.
TEST_F(WebRtcTasksTest, AutoStartFromStoredConfiguration) {
  struct Recorder final : host_control_testing::IdleHosting {
    std::vector<std::string> launches;
    bool on = false;
    bool webrtc_running() override { return on; }
    runtime::Task<std::optional<std::string>> launch_webrtc(hc::WebRtcKind k, std::string url,
                                                            std::optional<std::string> tok, std::string name) override {
      launches.push_back(fmt::format("{} {} {} {}", int(k), url, tok.value_or("-"), name));
      on = true;
      co_return std::nullopt;
    }
  };
  auto rec = std::make_shared<Recorder>();
  hc::ControlServerState state;
  state.hosting = rec;
  messages::AlwaysOnConfig config;
  config.signaling_url = "wss://s";
  config.access_token = "at";
  config.refresh_token = "rt";
  config.device_name = "Den";
  rt.block_on(hc::auto_start_always_on(state, config));
  rt.block_on(hc::auto_start_always_on(state, config));
  EXPECT_EQ(rec->launches, std::vector<std::string>{"2 wss://s at Den"});
  EXPECT_EQ(count("INFO velmora_host::ipc: Auto-starting always-on from stored config (device: Den, url: wss://s)"), 1);
  EXPECT_EQ(count("INFO velmora_host::ipc: Always-on already running, skipping auto-start from stored config"), 1);
}
