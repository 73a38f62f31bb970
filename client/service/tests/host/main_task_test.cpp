// The WebRTC host's main task on the paused clock: when capture starts and stops, the restart
// back-off, the coordinator claim, the teardown limit and the exits with code 75.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../audio_capture/fake_audio.h"
#include "audio_capture/audio_capture.h"
#include "host/main_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "signaling/client.h"
#include "streaming/service.h"
#include "test_support/eventually.h"
#include "worker_fakes.h"
#include "test_support/lines.h"

using test_support::any_with;
using test_support::count_with;

namespace {

using namespace std::chrono_literals;
using host::CaptureState;
using worker_testing::SourceScript;

// A viewer record the pruner leaves alone: its instants lie ahead of the paused clock.
streaming::ViewerSession live_viewer(bool connected) {
  streaming::ViewerSession v;
  v.viewer_name = "viewer";
  v.connected->store(connected);
  v.created_at = base::Clock::steady_now() + 24h;
  v.last_activity = std::make_shared<streaming::LastActivity>(v.created_at);
  return v;
}

// The GameStream host as the main task reaches it: the capture states it mirrors and the owner
// byte a claim finds.
struct FakeGameStream final : gamestream_host::GameStreamApi {
  std::function<void(CaptureState)> on_state;
  std::optional<std::uint8_t> owner;
  void mirror_state(CaptureState state) override { on_state(state); }
  std::optional<std::uint8_t> claim_owner() override { return owner; }
};

class MainTaskTest : public ::testing::Test {
 protected:
  MainTaskTest() {
    handle->direct_capture = true;
    handle->device_name = "desk";
    auto s = std::make_shared<host::WorkerSeams>();
    s->capture = worker_testing::fake_capture_ops(script);
    s->viewers.run_signaling_receiver = [](host::ServicePtr, std::string, bool) -> runtime::Task<base::Status> {
      co_return base::ok();
    };
    s->exit_process = [this](int code) { exits.record(code); };
    gamestream->on_state = [this](CaptureState st) {
      std::lock_guard l(mu);
      states.push_back(st);
    };
    s->gamestream = gamestream;
    s->virtual_display_job = [this](host::Flag stop) {
      display.enter(stop);
      while (!stop->load()) std::this_thread::sleep_for(50us);
      script->journal->add("display job ended");
      if (display_blocks) {
        // Held until the test lets go, however long the paused clock runs meanwhile.
        display.pause(1);
        while (!display_released.load()) std::this_thread::sleep_for(50us);
        display.pause(-1);
      }
      display.leave(stop);
    };
    seams = s;
  }
  ~MainTaskTest() override {
    if (HasFailure())
      for (auto& l : capture.short_lines()) std::fprintf(stderr, "  | %s\n", l.c_str());
    display_released.store(true);
    handle->running->store(false);
    // In steps the blocking pool keeps up with: the teardown's limit runs on the paused clock, the
    // display job it waits for in real time. Moved on alone, the clock can pass the limit before a
    // slow display job has ended: the shutdown gives up on it as wedged and leaves it running.
    if (task) {
      for (int i = 0; i < 200 && !task->is_finished(); ++i) step(100ms);
    }
    // The display jobs reach this fixture, which goes before the run time and its blocking pool:
    // none may be left running. They end once stopped, a blocked one after its pause.
    EXPECT_TRUE(test_support::eventually([] { return runtime::detail::blocking_in_flight() == 0; }, 10s))
        << "a blocking job outlives the test";
  }

  host::ServiceFactory factory() {
    return [this](const host::WebRtcHost& h, host::Flag closed) {
      auto svc = host::make_streaming_service(h, std::move(closed));
      service = svc;
      return svc;
    };
  }
  void start() {
    task.emplace(rt.spawn(host::run_webrtc_host(handle, seams, factory())));
    runtime::testing::settle(rt);
    ASSERT_TRUE(service) << "registered";
  }
  void add_viewer(const std::string& id, bool connected) {
    rt.block_on([](host::ServicePtr s, std::string id, bool c) -> runtime::Task<void> {
      auto g = co_await s->tables.viewers->lock();
      g->emplace(id, live_viewer(c));
    }(service, id, connected));
  }
  void remove_viewer(const std::string& id) {
    rt.block_on([](host::ServicePtr s, std::string id) -> runtime::Task<void> {
      auto g = co_await s->tables.viewers->lock();
      g->erase(id);
    }(service, id));
  }
  // Virtual time in small steps, with a moment of real time after each, so that the work the
  // blocking pool does in real time keeps up with the paused clock.
  void step(std::chrono::nanoseconds d) {
    for (std::chrono::nanoseconds t{0}; t < d; t += 50ms) {
      runtime::testing::advance(rt, std::min<std::chrono::nanoseconds>(50ms, d - t));
      quiesce();
    }
  }
  // Until a pause of real time brings no wake-up and no blocking job but the parked display jobs
  // is still running.
  void quiesce() {
    for (int i = 0, quiet = 0; i < 2000 && quiet < 3; ++i) {
      const auto before = runtime::detail::activity();
      std::this_thread::sleep_for(1ms);
      runtime::testing::settle(rt);
      const bool idle =
          runtime::detail::activity() == before && runtime::detail::blocking_in_flight() <= display.parked();
      quiet = idle ? quiet + 1 : 0;
    }
  }
  CaptureState last_state() {
    std::lock_guard l(mu);
    return states.empty() ? CaptureState::Stopped : states.back();
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::shared_ptr<SourceScript> script = std::make_shared<SourceScript>();
  std::shared_ptr<host::WebRtcHost> handle = std::make_shared<host::WebRtcHost>(
      host::WebRtcHost::create_for_program("wss://relay.invalid", "", "desk", true, "/opt/velmora/velmora-host"));
  std::shared_ptr<const host::WorkerSeams> seams;
  host::ServicePtr service;
  std::optional<runtime::JoinHandle<base::Status>> task;
  worker_testing::ExitRecorder exits;
  std::mutex mu;
  std::vector<CaptureState> states;
  std::shared_ptr<FakeGameStream> gamestream = std::make_shared<FakeGameStream>();
  bool display_blocks = false;
  std::atomic<bool> display_released{false};
  // The display jobs the clock need not wait for: those not yet told to stop, and those in the
  // pause a test asks for. One that was told to stop is work in progress until it returns.
  struct DisplayJobs {
    std::mutex mu;
    std::vector<host::Flag> running;
    int pausing = 0;
    void enter(const host::Flag& stop) {
      std::lock_guard l(mu);
      running.push_back(stop);
    }
    void leave(const host::Flag& stop) {
      std::lock_guard l(mu);
      running.erase(std::find(running.begin(), running.end(), stop));
    }
    void pause(int delta) {
      std::lock_guard l(mu);
      pausing += delta;
    }
    std::int64_t parked() {
      std::lock_guard l(mu);
      return pausing + std::count_if(running.begin(), running.end(), [](const host::Flag& f) { return !f->load(); });
    }
  } display;
};

TEST_F(MainTaskTest, ConnectedViewerStartsExactlyOneCaptureWithTheSelectedCodec) {
  start();
  step(2s);
  EXPECT_EQ(script->start_count(), 0) << "no consumer, no capture";
  add_viewer("v1", true);
  step(2s);
  add_viewer("v2", true);
  step(5s);
  EXPECT_EQ(script->start_count(), 1);
  auto lines = capture.lines();
  EXPECT_TRUE(any_with(lines, "Capture demand: WebRTC=1, GameStream=0, codec=H.264"));
  EXPECT_EQ(last_state(), CaptureState::Running);
  EXPECT_TRUE(handle->capturing->load());
  {
    std::lock_guard l(script->mu);
    ASSERT_EQ(script->pinned.size(), 1u);
    EXPECT_FALSE(script->pinned[0].has_value()) << "a WebRTC run follows the selected codec, it is not pinned";
    EXPECT_EQ(script->start_fps[0], 60u);
    EXPECT_EQ(script->bitrates[0], 20000u);
  }
}

TEST_F(MainTaskTest, ShortRunsBackOffTwoFourEightSixteenThirtyTwoThenThirtyTwoWithRestartPending) {
  script->end_at_once = true;
  start();
  add_viewer("v1", true);
  int pending_samples = 0, samples_between = 0;
  int seen = 0;
  for (int i = 0; i < 4 * 200 && script->start_count() < 7; ++i) {
    step(250ms);
    int n = script->start_count();
    if (n > seen) {
      seen = n;
      continue;
    }
    if (n >= 1) {
      ++samples_between;
      if (host::capture_coordinator().state() == CaptureState::RestartPending) ++pending_samples;
    }
  }
  ASSERT_GE(script->start_count(), 7);
  std::vector<std::chrono::milliseconds> gaps;
  {
    std::lock_guard l(script->mu);
    for (std::size_t i = 1; i < script->start_times.size(); ++i)
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(script->start_times[i] - script->start_times[i - 1]));
  }
  // Start to start: the back-off, plus the turn that sees the end and the 300 ms before a start.
  const std::vector<std::chrono::milliseconds> want{2s, 4s, 8s, 16s, 32s, 32s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(gaps[i], want[i]) << "gap " << i;
    EXPECT_LE(gaps[i], want[i] + 1500ms) << "gap " << i;
  }
  auto lines = capture.lines();
  EXPECT_TRUE(any_with(lines, "; retrying in 2s (failure #1)"));
  EXPECT_TRUE(any_with(lines, "; retrying in 16s (failure #4)"));
  EXPECT_TRUE(any_with(lines, "; retrying in 32s (failure #5)"));
  EXPECT_TRUE(any_with(lines, "; retrying in 32s (failure #6)"));
  // Between a death and the next start the state is RestartPending for all but the last turn.
  EXPECT_GT(pending_samples, samples_between * 8 / 10);
}

TEST_F(MainTaskTest, RunOfTenSecondsResetsTheCountAndRestartsAtOnce) {
  script->end_at_once = true;
  start();
  add_viewer("v1", true);
  step(4s);  // one short run, 2 s back-off, the second run ends too
  ASSERT_GE(script->start_count(), 2);
  script->end_at_once = false;
  for (int i = 0; i < 80 && script->start_count() < 3; ++i) step(250ms);
  ASSERT_EQ(script->start_count(), 3);
  step(11s);
  script->end_run();
  step(1s);
  EXPECT_EQ(script->start_count(), 4) << "a long run restarts without a back-off";
  EXPECT_EQ(count_with(capture.lines(), "retrying in"), 2u) << "no back-off line after the long run";
  script->end_at_once = true;
  script->end_run();
  step(1s);
  EXPECT_TRUE(any_with(capture.lines(), "retrying in 2s (failure #1)")) << "the count began again";
}

TEST_F(MainTaskTest, UnconnectedEntryKeepsARunningCaptureButNeverStartsOne) {
  start();
  add_viewer("pending", false);
  step(5s);
  EXPECT_EQ(script->start_count(), 0);
  add_viewer("live", true);
  step(2s);
  ASSERT_EQ(script->start_count(), 1);
  remove_viewer("live");
  step(5s);
  EXPECT_FALSE(any_with(capture.lines(), "Last WebRTC/GameStream consumer left"));
  EXPECT_TRUE(handle->capturing->load());
  remove_viewer("pending");
  step(2s);
  EXPECT_TRUE(any_with(capture.lines(), "Last WebRTC/GameStream consumer left — stopping shared capture"));
  EXPECT_FALSE(handle->capturing->load());
  EXPECT_EQ(last_state(), CaptureState::Stopped);
}

TEST_F(MainTaskTest, LastConsumerLeavingEndsTheSessionThenTearsDown) {
  start();
  add_viewer("v1", true);
  step(2s);
  ASSERT_EQ(script->start_count(), 1);
  remove_viewer("v1");
  step(2s);
  auto ev = script->journal->take();
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  ASSERT_NE(at("gamepads released"), static_cast<long>(ev.size()));
  EXPECT_LT(at("gamepads released"), at("source stop")) << "end_session runs before the teardown";
  EXPECT_LT(at("gamepads released"), at("display job ended"));
  EXPECT_FALSE(exits.code);
}

TEST_F(MainTaskTest, DisplayJobBlockingTenSecondsWedgesTheTeardownAndExits75) {
  display_blocks = true;  // past the virtual 5 s the teardown waits
  start();
  add_viewer("v1", true);
  step(2s);
  remove_viewer("v1");
  for (int i = 0; i < 40 && !exits.code; ++i) step(250ms);
  auto lines = capture.lines();
  EXPECT_TRUE(any_with(lines, "Capture/VDD teardown exceeded 5s (last consumer left)"));
  EXPECT_TRUE(any_with(lines, "Capture teardown wedged; restarting worker"));
  EXPECT_EQ(exits.code, 75);
}

TEST_F(MainTaskTest, SecondHostFailsWhileOneHoldsTheCoordinator) {
  start();
  auto second = std::make_shared<host::WebRtcHost>(*handle);
  auto st = rt.block_on(host::run_webrtc_host(second, seams, factory()));
  EXPECT_EQ(st.error(), "Shared WebRTC capture coordinator is already active");
  EXPECT_TRUE(host::capture_coordinator().active()) << "the running host keeps its claim";
}

TEST_F(MainTaskTest, ForeignOwnerByteRefusesTheClaimAndLeavesTheCoordinatorFree) {
  auto s = std::make_shared<host::WorkerSeams>(*seams);
  gamestream->owner = 3;
  auto st = rt.block_on(host::run_webrtc_host(handle, s, factory()));
  EXPECT_EQ(st.error(), "Shared capture is already owned (owner=3)");
  EXPECT_FALSE(host::capture_coordinator().active());
}

TEST_F(MainTaskTest, ClearingRunningTearsDownClosesViewersEmptiesTheSlotAndReturns) {
  start();
  add_viewer("v1", true);
  step(2s);
  ASSERT_EQ(script->start_count(), 1);
  handle->running->store(false);
  for (int i = 0; i < 40 && !task->is_finished(); ++i) step(100ms);
  ASSERT_TRUE(task->is_finished());
  auto st = rt.block_on(task->join());
  task.reset();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ok()) << st->error();
  EXPECT_EQ(rt.block_on([](host::ServicePtr s) -> runtime::Task<std::size_t> {
    auto g = co_await s->tables.viewers->lock();
    co_return g->size();
  }(service)),
            0u);
  EXPECT_FALSE(rt.block_on([](std::shared_ptr<host::WebRtcHost> h) -> runtime::Task<bool> {
    auto g = co_await h->streaming_service->lock();
    co_return static_cast<bool>(*g);
  }(handle)));
  EXPECT_FALSE(host::capture_coordinator().active());
  EXPECT_TRUE(any_with(script->journal->take(), "source stop"));
}

// The worker's stop aborts the host's task: its claim goes with it, so a host started after it
// in the same process can claim the coordinator.
TEST_F(MainTaskTest, AnAbortedHostGivesUpTheCoordinator) {
  start();
  ASSERT_TRUE(host::capture_coordinator().active());
  task->abort();
  (void)rt.block_on(task->join());
  task.reset();
  EXPECT_FALSE(host::capture_coordinator().active());
  service.reset();
  task.emplace(rt.spawn(host::run_webrtc_host(handle, seams, factory())));
  runtime::testing::settle(rt);
  EXPECT_TRUE(service) << "the next host registered";
}

// The worker's stop aborts the host while a viewer watches: the blocking jobs of its capture run
// end with it, or the run time's end would wait for the display job for ever.
TEST_F(MainTaskTest, AnAbortedHostEndsTheBlockingJobsOfItsCaptureRun) {
  start();
  add_viewer("v1", true);
  step(2s);
  ASSERT_EQ(script->start_count(), 1);
  ASSERT_GT(runtime::detail::blocking_in_flight(), 0) << "the display job runs";
  task->abort();
  (void)rt.block_on(task->join());
  task.reset();
  for (int i = 0; i < 50 && runtime::detail::blocking_in_flight() > 0; ++i) step(100ms);
  EXPECT_EQ(runtime::detail::blocking_in_flight(), 0) << "a blocking job of the aborted host still runs";
  EXPECT_TRUE(any_with(script->journal->take(), "display job ended"));
}

TEST(AwaitTeardown, SessionEndingOneSecondAfterItsFlagGivesTrueWithoutALine) {
  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  host::CaptureRun run;
  run.capture_stop = std::make_shared<std::atomic<bool>>(false);
  run.display_stop = std::make_shared<std::atomic<bool>>(false);
  run.session = rt.spawn([](host::Flag stop) -> runtime::Task<void> {
    while (!stop->load()) co_await runtime::sleep(10ms);
    co_await runtime::sleep(1s);
  }(run.capture_stop));
  run.display_job = rt.spawn([]() -> runtime::Task<void> { co_return; }());
  auto display_flag = run.display_stop;
  auto waiting = rt.spawn(host::await_teardown(std::move(run), "capture task ended"));
  runtime::testing::settle(rt);
  EXPECT_TRUE(display_flag->load()) << "the display job is told to stop too";
  runtime::testing::advance(rt, 1100ms);
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_TRUE(*rt.block_on(waiting.join()));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Durations, WrittenWithTheLargestFittingUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{2s, "2s"},   {1500ms, "1.5s"}, {250ms, "250ms"}, {32s, "32s"},
               {3us, "3µs"}, {7ns, "7ns"},     {0ns, "0ns"},     {9999ms, "9.999s"}};
  for (auto& c : cases) EXPECT_EQ(host::format_duration(c.d), c.text);
}

// Real time: the watchdog thread sees the flag while the main task is stuck in a set-up.
TEST(Watchdog, TransportClosedExitsWhileTheMainTaskIsBlocked) {
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  worker_testing::ExitRecorder exits;
  auto handle = std::make_shared<host::WebRtcHost>(
      host::WebRtcHost::create_for_program("wss://relay.invalid", "", "desk", false, ""));
  auto s = std::make_shared<host::WorkerSeams>();
  s->viewers.run_signaling_receiver = [](host::ServicePtr, std::string, bool) -> runtime::Task<base::Status> {
    co_return base::ok();
  };
  auto entered = std::make_shared<std::atomic<bool>>(false);
  s->viewers.setup_viewer_session = [entered](std::string, std::string,
                                              host::ServicePtr) -> runtime::Task<base::Status> {
    entered->store(true);
    co_await runtime::sleep(24h);  // never returns within the test
    co_return base::ok();
  };
  s->exit_process = [&](int c) { exits.record(c); };
  // Made on a run-time thread: handed over through the future.
  std::promise<host::ServicePtr> made;
  auto made_future = made.get_future();
  auto make = [&, handed = false](const host::WebRtcHost& h, host::Flag closed) mutable {
    auto svc = host::make_streaming_service(h, std::move(closed));
    if (!std::exchange(handed, true)) made.set_value(svc);
    return svc;
  };
  auto task = rt.spawn(host::run_webrtc_host(handle, s, make));
  host::ServicePtr service = test_support::wait_for(made_future);
  rt.block_on([](host::ServicePtr svc) -> runtime::Task<void> {
    auto g = co_await svc->tables.pending_viewers->lock();
    g->push_back(streaming::PendingViewer{"v1", "viewer", true});
  }(service));
  // The main task is now stuck in the set-up for good: only the watchdog can end the worker.
  ASSERT_TRUE(test_support::eventually([&] { return entered->load(); }, 10s));
  service->setup.transport_closed->store(true);
  ASSERT_EQ(exits.wait_for(10s), 75);
  EXPECT_TRUE(any_with(capture.lines(), "Signaling transport closed; watchdog exiting worker for service relaunch"));
  handle->running->store(false);
  task.abort();
}

}  // namespace
