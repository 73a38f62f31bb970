// The stop-service thread on the paused clock, the relaunch poller's end when the service stops,
// and the worker body's order of start-up.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "logging/setup.h"
#include "main_host/service.h"
#include "main_host/sleeper.h"
#include "main_host/stop_service.h"
#include "main_host/unit_install.h"
#include "platform/command_runner.h"
#include "runtime/runtime.h"
#include "test_support.h"
#include "../../src/main_host/worker.h"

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
  WorkerParts parts;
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
  EXPECT_EQ(capture.short_lines().back(), "ERROR velmora_host: Velmora Host worker error: Address already in use (os error 98)");
}

TEST_F(WorkerBodyTest, NoStoredConfigStartsNoHost) {
  WorkerParts parts;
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

}  // namespace
}  // namespace main_host
