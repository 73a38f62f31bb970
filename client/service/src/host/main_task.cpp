#include "host/main_task.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gpu_pipeline/codec_probe.h"
#include "host/capture_session.h"
#include "logging/log.h"
#include "platform/allocator.h"
#include "runtime/blocking.h"
#include "signaling/client.h"
#include "streaming/input_slot.h"
#include "streaming/peers.h"
#include "streaming/pruning.h"
#include "streaming/service.h"

namespace host {
namespace {

constexpr const char* T = kHostLogTarget;

runtime::TimePoint now() { return runtime::Clock::now(); }

}  // namespace

std::chrono::seconds restart_backoff(std::uint32_t failures) {
  const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::chrono::seconds(2u << shift);
}

void exit_process_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// ---- Coordinator ----

base::Status CaptureCoordinator::claim(gamestream_host::GameStreamApi& gs) {
  std::lock_guard l(mu_);
  if (active_) return base::Err("Shared WebRTC capture coordinator is already active");
  active_ = true;
  state_ = CaptureState::Stopped;
  if (auto other = gs.claim_owner()) {
    active_ = false;
    return base::Err(fmt::format("Shared capture is already owned (owner={})", *other));
  }
  return base::ok();
}

void CaptureCoordinator::publish(CaptureState state, gamestream_host::GameStreamApi& gs) {
  std::lock_guard l(mu_);
  if (!active_) return;
  state_ = state;
  gs.mirror_state(state);
}

void CaptureCoordinator::release(gamestream_host::GameStreamApi& gs) {
  std::lock_guard l(mu_);
  active_ = false;
  state_ = CaptureState::Stopped;
  gs.mirror_state(CaptureState::Stopped);
  gs.release_owner();
}

bool CaptureCoordinator::active() {
  std::lock_guard l(mu_);
  return active_;
}

CaptureState CaptureCoordinator::state() {
  std::lock_guard l(mu_);
  return state_;
}

CaptureCoordinator& capture_coordinator() {
  static CaptureCoordinator c;
  return c;
}

runtime::AsyncMutex<std::monostate>& shared_capture_lock() {
  static runtime::AsyncMutex<std::monostate> m;
  return m;
}

// ---- Teardown ----

namespace {

runtime::Task<void> join_both(runtime::JoinHandle<void>& a, runtime::JoinHandle<void>& b) {
  // An ended job counts whatever its outcome.
  (void)co_await a.join();
  (void)co_await b.join();
}

}  // namespace

runtime::Task<bool> await_teardown(CaptureRun run, std::string reason, std::chrono::nanoseconds limit) {
  if (run.capture_stop) run.capture_stop->store(true);
  if (run.display_stop) run.display_stop->store(true);
  const runtime::TimePoint deadline = now() + std::chrono::duration_cast<runtime::Duration>(limit);
  auto waiting = join_both(run.session, run.display_job);
  auto st = co_await runtime::timeout_at(deadline, std::move(waiting));
  if (st.ok()) co_return true;
  VLOG_ERROR(T, "Capture/VDD teardown exceeded {} ({})", format_duration(limit), reason);
  run.session.abort();
  run.display_job.abort();
  co_return false;
}

// ---- Watchdog ----

base::Result<Flag> spawn_signaling_restart_watchdog(Flag running, Flag transport_closed, ExitProcess exit_process) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([armed = std::move(running), stopped = stop, closed = std::move(transport_closed),
                   exit_process = std::move(exit_process)] {
      pthread_setname_np(pthread_self(), "signaling-watch");  // 15 characters at most
      while (armed->load() && !stopped->load()) {
        if (closed->load()) {
          VLOG_ERROR(T, "Signaling transport closed; watchdog exiting worker for service relaunch");
          exit_process(kExitRelaunch);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    return base::Err(e.what());
  }
  return stop;
}

// ---- The main task ----

ServicePtr make_streaming_service(const WebRtcHost& handle, Flag transport_closed,
                                  std::shared_ptr<gamestream_host::GameStreamApi> gamestream) {
  std::optional<std::string> token;
  if (!handle.access_token.empty()) token = handle.access_token;
  auto client = signaling::make_shared_client(handle.signaling_url, std::move(token), std::move(gamestream));
  return std::make_shared<streaming::StreamingService>(std::move(client), handle.webrtc_status,
                                                       std::move(transport_closed));
}

namespace {

// A free coroutine, not a lambda: a capturing lambda's captures die with the lambda object while
// the job still runs.
runtime::Task<void> run_display_job(std::function<void(Flag)> fn, Flag stop) {
  auto blocking = runtime::spawn_blocking([fn = std::move(fn), stop = std::move(stop)] { fn(stop); });
  co_await std::move(blocking);
}

struct ExitRequested {
  int code;
};

class MainTask {
 public:
  MainTask(std::shared_ptr<WebRtcHost> handle, std::shared_ptr<const WorkerSeams> seams)
      : h_(std::move(handle)), seams_(std::move(seams)), gs_(*seams_->gamestream) {}
  // An aborted run never reaches its own release: the claim and the watchdog go with it here, or
  // the next host in this process would find the coordinator taken. Its capture run is told to
  // stop too: the display job loops on the blocking pool until its flag is raised, and the run
  // time's end waits for that pool.
  ~MainTask() {
    if (watchdog_stop_) watchdog_stop_->store(true);
    if (run_) {
      if (run_->capture_stop) run_->capture_stop->store(true);
      if (run_->display_stop) run_->display_stop->store(true);
    }
    if (claimed_) capture_coordinator().release(gs_);
  }

  runtime::Task<base::Status> run(ServiceFactory make_service) {
    const char* mode = h_->always_on ? "always-on device" : "host";
    VLOG_INFO(T, "WebRTC Host starting in {} mode...", mode);
    if (auto claimed = capture_coordinator().claim(gs_); !claimed.ok()) co_return claimed;
    claimed_ = true;
    auto st = co_await run_claimed(std::move(make_service), mode);
    if (!st.ok()) {
      claimed_ = false;
      capture_coordinator().release(gs_);
      if (watchdog_stop_) watchdog_stop_->store(true);
      if (clipboard_) clipboard_->abort();
    }
    co_return st;
  }

 private:
  runtime::Task<base::Status> run_claimed(ServiceFactory make_service, const char* mode) {
    auto transport_closed = std::make_shared<std::atomic<bool>>(false);
    // Not awaited: it only makes the first viewer's setup shorter.
    if (seams_->prepare_webrtc) {
      auto ex = co_await boost::asio::this_coro::executor;
      (void)runtime::spawn(ex, runtime::spawn_blocking(seams_->prepare_webrtc));
    }
    if (seams_->viewers.prepare_direct_reach) co_await seams_->viewers.prepare_direct_reach();
    svc_ = make_service(*h_, transport_closed);
    if (!seams_->viewers.run_signaling_receiver) co_return base::Err("Signaling registration is not available");
    auto registering = seams_->viewers.run_signaling_receiver(svc_, h_->device_name, h_->always_on);
    auto registered = co_await std::move(registering);
    if (!registered.ok()) co_return registered;
    auto watchdog = spawn_signaling_restart_watchdog(h_->running, svc_->setup.transport_closed, seams_->exit_process);
    if (!watchdog.ok()) co_return watchdog.err();
    watchdog_stop_ = *watchdog;
    {
      auto slot = co_await h_->streaming_service->lock();
      *slot = svc_;
    }
    ex_ = co_await boost::asio::this_coro::executor;
    if (seams_->viewers.run_clipboard_poller) {
      clipboard_.emplace(runtime::spawn(ex_, seams_->viewers.run_clipboard_poller(h_->running, svc_)));
    }
    VLOG_INFO(T, "Registered with signaling server as {}, waiting for viewers...", mode);
    VLOG_INFO(T, "Main loop starting...");
    restart_not_before_ = now();
    last_heartbeat_ = now();

    auto loop = co_await main_loop();
    if (loop.has_value()) co_return exited(loop->code);
    auto down = co_await shutdown();
    if (down.has_value()) co_return exited(down->code);
    co_return base::ok();
  }

  base::Status exited(int code) {
    // Only reached when the exit seam returned (tests): the run ends as the process would.
    if (watchdog_stop_) watchdog_stop_->store(true);
    return base::Err(fmt::format("process exit {}", code));
  }

  std::optional<ExitRequested> exit_now(int code) {
    seams_->exit_process(code);
    return ExitRequested{code};
  }

  runtime::Task<std::size_t> count_connected() {
    auto g = co_await svc_->tables.viewers->lock();
    co_return static_cast<std::size_t>(
        std::count_if(g->begin(), g->end(), [](const auto& kv) { return kv.second.connected->load(); }));
  }

  runtime::Task<CaptureDemand> read_demand() { co_return co_await gs_.capture_demand(); }

  void publish(CaptureState s) { capture_coordinator().publish(s, gs_); }

  runtime::Task<void> end_session_bounded() {
    auto svc = svc_;
    auto ending = runtime::spawn_blocking([svc] { streaming::end_session(*svc); });
    (void)co_await runtime::timeout(std::chrono::seconds(2), std::move(ending));
  }

  // Returns an exit request when the loop ends the process; nothing when it is left normally.
  runtime::Task<std::optional<ExitRequested>> main_loop() {
    for (;;) {
      if (!h_->running->load()) co_return std::nullopt;
      if (svc_->setup.auth_failed->load()) {
        VLOG_ERROR(T, "Registration failed due to auth error — exiting host loop for token refresh");
        co_return std::nullopt;
      }
      if (svc_->setup.transport_closed->load()) {
        VLOG_WARN(T, "Signaling connection closed; exiting worker for fast relaunch + re-register");
        co_return exit_now(kExitRelaunch);
      }

      co_await admit_ready_viewers();

      bool no_local_candidates = false;
      std::vector<std::string> prune;
      {
        auto g = co_await svc_->tables.viewers->lock();
        auto it = g->begin();
        while (auto id = streaming::next_viewer_to_prune(it, g->end(), no_local_candidates)) prune.push_back(*id);
      }
      for (auto& id : prune) {
        auto closing = streaming::close_viewer_peers(id, streaming::ViewerTeardown::of(*svc_));
        (void)co_await std::move(closing);
      }
      std::size_t entries = 0;
      {
        auto g = co_await svc_->tables.viewers->lock();
        entries = g->size();
      }

      std::size_t connected = co_await count_connected();
      CaptureDemand demand = co_await read_demand();
      const bool wanted = connected > 0 || demand.sessions > 0;

      if (run_ && run_->session.is_finished()) {
        if (auto ex = co_await handle_ended(); ex) co_return ex;
      }
      if (!run_ && !wanted && now() >= restart_not_before_) publish(CaptureState::Stopped);

      if (run_ && demand.sessions == 0 && entries == 0) {
        if (auto ex = co_await stop_capture(); ex) co_return ex;
      }
      if (!run_ && wanted && now() >= restart_not_before_) {
        bool next_turn = co_await start_capture();
        if (next_turn) continue;
      }
      if (no_local_candidates) {
        VLOG_ERROR(T, "No local ICE candidates gathered; restarting host worker");
        co_return exit_now(kExitRelaunch);
      }
      if (now() - last_heartbeat_ >= std::chrono::seconds(300)) {
        VLOG_DEBUG(T, "Heartbeat: {} viewer(s) connected", connected);
        last_heartbeat_ = now();
      }
      co_await wait_turn();
    }
  }

  runtime::Task<void> wait_turn() {
    auto signal = svc_->tables.pending_viewer_signal;
    auto woken = runtime::timeout(kLoopWait, signal->notified());
    auto changed = gs_.wait_change(kLoopWait);
    (void)co_await runtime::select(std::move(woken), std::move(changed));
  }

  runtime::Task<void> admit_ready_viewers() {
    std::vector<streaming::PendingViewer> ready;
    {
      auto g = co_await svc_->tables.pending_viewers->lock();
      std::deque<streaming::PendingViewer> rest;
      for (auto& p : *g) (p.webrtc_ready ? ready.emplace_back(std::move(p)) : rest.emplace_back(std::move(p)));
      *g = std::move(rest);
    }
    for (auto& p : ready) {
      VLOG_INFO(T, "Viewer {} ({}) requested connection, setting up WebRTC...", p.viewer_id, p.viewer_name);
      base::Status st = base::Err("viewer set-up is not available");
      if (seams_->viewers.setup_viewer_session) {
        auto setting_up = seams_->viewers.setup_viewer_session(p.viewer_id, p.viewer_name, svc_);
        st = co_await std::move(setting_up);
      }
      if (!st.ok()) {
        VLOG_ERROR(T, "Failed to add viewer {}: {}", p.viewer_id, st.error());
        auto revoking = gs_.revoke_client(p.viewer_id);
        co_await std::move(revoking);
      }
    }
  }

  runtime::Task<std::optional<ExitRequested>> handle_ended() {
    auto lock = co_await shared_capture_lock().lock();
    CaptureRun r = std::move(*run_);
    run_.reset();
    const auto ran = now() - r.started;
    const auto duration = ran < runtime::Duration::zero() ? runtime::Duration::zero() : ran;
    auto tearing = await_teardown(std::move(r), "capture task ended");
    bool clean = co_await std::move(tearing);
    if (!clean) {
      VLOG_ERROR(T, "Capture teardown wedged after task exit; restarting worker");
      co_return exit_now(kExitRelaunch);
    }
    if (duration >= kLongRun) {
      failures_ = 0;
      restart_not_before_ = now();
    } else {
      if (failures_ < UINT32_MAX) ++failures_;
      auto backoff = restart_backoff(failures_);
      restart_not_before_ = now() + backoff;
      VLOG_WARN(T, "Capture ended after {}; retrying in {} (failure #{})", format_duration(duration),
                format_duration(backoff), failures_);
    }
    h_->capturing->store(false);
    publish(now() < restart_not_before_ ? CaptureState::RestartPending : CaptureState::Stopped);
    VLOG_INFO(T, "Capture task ended; will restart when a viewer connects");
    co_return std::nullopt;
  }

  runtime::Task<std::optional<ExitRequested>> stop_capture() {
    auto lock = co_await shared_capture_lock().lock();
    std::size_t connected = co_await count_connected();
    CaptureDemand demand = co_await read_demand();
    if (connected != 0 || demand.sessions != 0) co_return std::nullopt;
    VLOG_INFO(T, "Last WebRTC/GameStream consumer left — stopping shared capture");
    CaptureRun r = std::move(*run_);
    run_.reset();
    co_await end_session_bounded();
    auto tearing = await_teardown(std::move(r), "last consumer left");
    bool clean = co_await std::move(tearing);
    if (!clean) {
      VLOG_ERROR(T, "Capture teardown wedged; restarting worker");
      co_return exit_now(kExitRelaunch);
    }
    h_->capturing->store(false);
    publish(CaptureState::Stopped);
    streaming::clear_input_sender(*svc_->media.input_sender);
    // The session's frame buffers, encoder and peers are freed now: their pages go back to the
    // system instead of waiting in the allocator for a next session that may not come.
    auto trimming = runtime::spawn_blocking([] {
      const std::size_t before = platform::resident_bytes();
      platform::release_free_memory();
      return std::make_pair(before, platform::resident_bytes());
    });
    auto [before, after] = co_await std::move(trimming);
    VLOG_DEBUG(T, "Memory handed back after the last consumer left: {} KB, {} KB resident",
               (before - std::min(before, after)) / 1024, after / 1024);
    co_return std::nullopt;
  }

  // True when the turn ends here and the next begins at once.
  runtime::Task<bool> start_capture() {
    auto lock = co_await shared_capture_lock().lock();
    std::size_t connected = co_await count_connected();
    CaptureDemand demand = co_await read_demand();
    if (connected == 0 && demand.sessions == 0) co_return true;
    VLOG_INFO(T, "Capture consumer connected — starting shared capture");
    CaptureProfile profile;
    profile.gamestream_sessions = demand.sessions;
    if (demand.sessions > 0) {
      profile.codec = demand.codec;
      profile.exact_width = demand.exact_width;
      profile.exact_height = demand.exact_height;
      profile.fps = demand.fps;
      profile.bitrate_kbps = demand.bitrate_kbps;
      if (demand.codec_conflict) {
        VLOG_ERROR(T, "Conflicting GameStream session codecs; refusing to start shared capture");
        lock.release();
        co_await runtime::sleep(kLoopWait);
        co_return true;
      }
    } else {
      profile.codec = gpu_pipeline::selected_codec();
    }
    VLOG_INFO(T, "Capture demand: WebRTC={}, GameStream={}, codec={}", connected, demand.sessions,
              profile.codec ? gpu_pipeline::display_name(*profile.codec) : std::string_view("none"));
    const bool exact = h_->direct_capture && profile.exact_width && profile.exact_height;
    publish(exact ? CaptureState::RunningExact : CaptureState::Running);
    h_->capturing->store(true);
    int ended = 0;
    if (seams_->end_stale_helpers) {
      auto ending = runtime::spawn_blocking(seams_->end_stale_helpers);
      ended = co_await std::move(ending);
    }
    // Ended helpers get a moment to let go of the display and devices; with none ended there
    // is nothing to wait for, and the viewer waits for its first picture.
    if (ended > 0) co_await runtime::sleep(std::chrono::milliseconds(300));

    CaptureRun r;
    r.display_stop = std::make_shared<std::atomic<bool>>(false);
    if (seams_->virtual_display_job) {
      r.display_job = runtime::spawn(ex_, run_display_job(seams_->virtual_display_job, r.display_stop));
    } else {
      r.display_job = runtime::spawn(ex_, []() -> runtime::Task<void> { co_return; }());
    }
    r.capture_stop = std::make_shared<std::atomic<bool>>(false);
    CaptureSessionInputs in;
    in.profile = profile;
    in.capture_helper_path = h_->capture_helper_path;
    in.direct_capture = h_->direct_capture;
    in.running = h_->running;
    in.stop = r.capture_stop;
    in.service = svc_;
    in.seams = seams_;
    r.session = runtime::spawn(ex_, run_capture_session(std::move(in)));
    r.started = now();
    run_.emplace(std::move(r));
    co_return false;
  }

  runtime::Task<std::optional<ExitRequested>> shutdown() {
    if (clipboard_) clipboard_->abort();
    {
      auto lock = co_await shared_capture_lock().lock();
      if (run_) {
        CaptureRun r = std::move(*run_);
        run_.reset();
        co_await end_session_bounded();
        auto tearing = await_teardown(std::move(r), "host shutdown");
        bool clean = co_await std::move(tearing);
        if (!clean) {
          VLOG_ERROR(T, "Capture shutdown wedged; restarting worker");
          co_return exit_now(kExitRelaunch);
        }
      }
      h_->capturing->store(false);
      publish(CaptureState::Stopped);
    }
    std::vector<std::string> ids;
    {
      auto g = co_await svc_->tables.viewers->lock();
      for (auto& kv : *g) ids.push_back(kv.first);
    }
    for (auto& id : ids) {
      auto closing = streaming::close_viewer_peers(id, streaming::ViewerTeardown::of(*svc_));
      (void)co_await std::move(closing);
    }
    {
      auto slot = co_await h_->streaming_service->lock();
      slot->reset();
    }
    // The watchdog goes first: the receivers and the connection ending here are no lost transport.
    watchdog_stop_->store(true);
    if (seams_->viewers.stop_signaling_receiver) {
      auto stopping = seams_->viewers.stop_signaling_receiver(svc_);
      co_await std::move(stopping);
    }
    svc_.reset();
    claimed_ = false;
    capture_coordinator().release(gs_);
    co_return std::nullopt;
  }

  std::shared_ptr<WebRtcHost> h_;
  std::shared_ptr<const WorkerSeams> seams_;
  gamestream_host::GameStreamApi& gs_;
  ServicePtr svc_;
  Flag watchdog_stop_;
  runtime::Executor ex_;
  std::optional<runtime::JoinHandle<void>> clipboard_;
  std::optional<CaptureRun> run_;
  bool claimed_ = false;
  std::uint32_t failures_ = 0;
  runtime::TimePoint restart_not_before_{};
  runtime::TimePoint last_heartbeat_{};
};

}  // namespace

runtime::Task<base::Status> run_webrtc_host(std::shared_ptr<WebRtcHost> handle,
                                            std::shared_ptr<const WorkerSeams> seams, ServiceFactory make_service) {
  MainTask task(std::move(handle), std::move(seams));
  co_return co_await task.run(std::move(make_service));
}

}  // namespace host
