#include "main_host/service.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "firewall/firewall.h"
#include "host_control/host_control.h"
#include "logging/log.h"
#include "main_host/stale_workers.h"
#include "main_host/unit_install.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "session_launcher/child_records.h"
#include "session_launcher/session_launcher.h"
#include "update/relaunch.h"
#include "update/secure_update.h"
#include "update/update_request.h"
#include "vdd/vdd.h"
#include "log_target.h"

namespace main_host {

std::atomic<bool> SERVICE_RUNNING{true};
std::atomic<std::uint32_t> WORKER_PID{0};
std::atomic<bool> WAKE_LAUNCHER{false};

namespace {

// The worker is held by its pidfd; WORKER_PID mirrors its number for readers.
struct WorkerSlot {
  std::mutex mu;
  std::optional<platform::Process> process;
  std::string session;
};

WorkerSlot& worker_slot() {
  static WorkerSlot slot;
  return slot;
}

struct Taken {
  platform::Process process;
  std::string session;
};

std::optional<Taken> take_worker() {
  auto& slot = worker_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.process) return std::nullopt;
  Taken t{std::move(*slot.process), std::move(slot.session)};
  slot.process.reset();
  slot.session.clear();
  WORKER_PID.store(0);
  return t;
}

void store_worker(platform::Process p, std::string session) {
  auto& slot = worker_slot();
  std::lock_guard lock(slot.mu);
  WORKER_PID.store(p.pid());
  slot.process = std::move(p);
  slot.session = std::move(session);
}

// True while the stored worker runs; an ended one is taken out and its pid returned.
bool stored_worker_running(std::uint32_t& ended_pid) {
  auto& slot = worker_slot();
  std::lock_guard lock(slot.mu);
  ended_pid = 0;
  if (!slot.process) return false;
  if (slot.process->is_running()) return true;
  ended_pid = slot.process->pid();
  slot.process.reset();
  slot.session.clear();
  WORKER_PID.store(0);
  return false;
}

bool is_wake_event(std::uint32_t t) { return t < 32 && ((0x12Au >> t) & 1u); }
bool is_terminate_event(std::uint32_t t) { return t < 32 && ((0x54u >> t) & 1u); }

// A thread that cannot be created costs its job only; the service goes on without it.
bool start_detached(const char* what, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    VLOG_WARN(kLogTarget, "Could not start the {} thread: {}", what, e.what());
    return false;
  }
}

base::Result<std::uint32_t> launch_worker(ServiceDeps& deps, const std::string& program) {
  auto active = deps.sessions->active_console_session();
  if (!active) return base::Err("No active console session found");
  VLOG_INFO(session_launcher::kLogTarget, "Launching host worker as root in session {} from {}", active->id, program);
  auto p = session_launcher::launch_in_session(*deps.sessions, program, {"--worker"}, active->id);
  if (!p) return base::Err(p.error());
  auto pid = p->pid();
  store_worker(std::move(*p), active->id);
  return pid;
}

void wait_between_turns(ServiceDeps& deps) {
  for (int step = 0; step < kWaitSteps; ++step) {
    if (!SERVICE_RUNNING.load()) return;
    deps.extensions->apply_update_request();
    host_control::handle_markers(deps.marker_dir(), *deps.runner, deps.service_uid);
    if (WAKE_LAUNCHER.exchange(false)) return;
    deps.sleeper->sleep_for(kWaitStep);
  }
}

void supervise(ServiceDeps& deps, const std::string& program) {
  for (;;) {
    if (!SERVICE_RUNNING.load()) break;
    deps.extensions->apply_update_request();
    std::uint32_t ended = 0;
    if (!stored_worker_running(ended)) {
      if (ended != 0) VLOG_WARN(kLogTarget, "Worker PID {} exited unexpectedly — restarting", ended);
      auto launched = launch_worker(deps, program);
      if (launched)
        VLOG_INFO(kLogTarget, "Host worker launched (PID {})", *launched);
      else
        VLOG_WARN(kLogTarget, "Failed to launch worker: {} — retrying in 5s", launched.error());
    }
    wait_between_turns(deps);
  }
}

}  // namespace

std::string worker_session() {
  auto& slot = worker_slot();
  std::lock_guard lock(slot.mu);
  return slot.process ? slot.session : std::string();
}

namespace {

std::optional<uid_t> console_user(platform::SessionSource& sessions) {
  auto s = sessions.active_console_session();
  if (!s || !s->uid) return std::nullopt;
  return static_cast<uid_t>(*s->uid);
}

void prepare_service_folders() {
  if (auto dir = platform::ensure_runtime_dir(); !dir)
    VLOG_WARN(kLogTarget, "Runtime folder unusable, marker requests are not handled: {}", dir.error());
  if (auto st = update::prepare_requests_folder(platform::requests_dir()); !st)
    VLOG_WARN(kLogTarget, "Requests folder unusable: {}", st.error());
}

class HostExtensions final : public ServiceExtensions {
 public:
  HostExtensions(platform::SessionSource& sessions, platform::CommandRunner& runner)
      : relaunch_(update::default_relaunch_deps(sessions)), sessions_(&sessions), runner_(&runner) {}

  void apply_update_request() override {
    auto session_uid = [s = sessions_] { return console_user(*s); };
    update::apply_update_request(
        [this, session_uid](std::filesystem::path product, std::filesystem::path requests) {
          update::SecureUpdateDeps d;
          d.runner = runner_;
          d.trust = &update::build_update_trust();
          d.relaunch_viewer = [r = relaunch_] { return update::relaunch_viewer(r); };
          d.sleep = [](std::chrono::milliseconds t) { std::this_thread::sleep_for(t); };
          d.processes = &processes_;
          d.session_uid = session_uid;
          bool started = start_detached("update", [product = std::move(product), requests = std::move(requests), d] {
            update::run_secure_update(product, requests, d);
          });
          // No thread will clear the flag, so the next request must not find it set.
          if (!started) update::UPDATE_IN_PROGRESS.exchange(false);
        },
        session_uid);
  }
  bool relaunch_viewer() override { return update::relaunch_viewer(relaunch_); }
  void vdd_install() override { vdd::install(); }

 private:
  update::RelaunchDeps relaunch_;
  platform::SessionSource* sessions_;
  platform::CommandRunner* runner_;
  platform::ProcProcesses processes_;
};
}  // namespace

ServiceDeps default_service_deps(ServiceHost& host, platform::SessionSource& sessions,
                                 platform::CommandRunner& runner) {
  ServiceDeps d;
  d.host = &host;
  d.sessions = &sessions;
  d.runner = &runner;
  d.sleeper = std::make_shared<ClockSleeper>();
  d.poller_sleeper = std::make_shared<ClockSleeper>();
  d.extensions = std::make_shared<HostExtensions>(sessions, runner);
  d.program_path = platform::current_exe;
  d.ensure_firewall = [&runner] { firewall::ensure_inbound_rule(runner); };
  d.terminate_stale_workers = [](const std::string& exe) {
    // The worker an earlier service left (and, through its own records, its helpers) first.
    session_launcher::keep_child_records("service");
    terminate_stale_workers(exe);
  };
  d.marker_dir = host_control::marker_dir;
  d.prepare_folders = prepare_service_folders;
  d.service_uid = ::geteuid();
  return d;
}

void kill_worker(std::string_view reason) {
  auto taken = take_worker();
  if (!taken) return;
  auto pid = taken->process.pid();
  VLOG_INFO(kLogTarget, "Killing worker PID {} (reason: {})", pid, reason);
  if (auto st = taken->process.terminate(); !st) {
    VLOG_ERROR(kLogTarget, "Failed to terminate worker PID {}: {}", pid, st.error());
    return;
  }
  if (taken->process.wait_for_exit(std::chrono::milliseconds(5000)))
    VLOG_INFO(kLogTarget, "Worker PID {} exited", pid);
  else
    VLOG_ERROR(kLogTarget, "Worker PID {} did not exit within 5 seconds", pid);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, const std::string& session_id) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      VLOG_INFO(kLogTarget, "Stop/Shutdown received — stopping service");
      SERVICE_RUNNING.store(false);
      kill_worker("service stop");
      return kNoError;
    case kControlInterrogate: return kNoError;
    case kControlSessionChange: {
      auto name = platform::session_event_name(event_type);
      if (name.empty()) return kCallNotImplemented;
      if (is_wake_event(event_type)) {
        VLOG_INFO(kLogTarget, "Session event: {} (session {})", name, session_id);
        WAKE_LAUNCHER.store(true);
      } else if (is_terminate_event(event_type)) {
        VLOG_INFO(kLogTarget, "Session logoff/disconnect: {} (session {})", name, session_id);
        // Only the end of the worker's own session ends the worker.
        auto ws = worker_session();
        if (!ws.empty() && ws == session_id) kill_worker("session logoff");
      }
      return kNoError;
    }
    default: return kCallNotImplemented;
  }
}

void relaunch_viewer_poller(std::shared_ptr<ServiceExtensions> extensions, std::shared_ptr<Sleeper> sleeper) {
  sleeper->sleep_for(std::chrono::seconds(2));
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (extensions->relaunch_viewer()) return;
    if (!SERVICE_RUNNING.load()) return;
    if (attempt + 1 < 60) sleeper->sleep_for(std::chrono::seconds(2));
  }
}

base::Status run_service(const std::vector<std::string>& args, ServiceDeps& deps) {
  VLOG_INFO(kLogTarget, "{} starting...", kServiceName);
  SERVICE_RUNNING.store(true);
  WAKE_LAUNCHER.store(false);
  (void)take_worker();
  if (deps.prepare_folders) deps.prepare_folders();
  deps.ensure_firewall();

  VR_TRY_STATUS(deps.host->register_control_handler(service_control_handler));
  deps.sessions->start_events([](platform::SessionEvent ev, const std::string& id) {
    service_control_handler(kControlSessionChange, static_cast<std::uint32_t>(ev), id);
  });
  struct EventsGuard {
    platform::SessionSource* sessions;
    ~EventsGuard() { sessions->stop_events(); }
  } events_guard{deps.sessions};

  VR_TRY_STATUS(deps.host->report_running());
  VLOG_INFO(kLogTarget, "{} is running", kServiceName);

  start_detached("relaunch poller",
                 [ext = deps.extensions, sl = deps.poller_sleeper] { relaunch_viewer_poller(ext, sl); });
  start_detached("driver installation", [ext = deps.extensions] { ext->vdd_install(); });

  VR_TRY(std::string program, deps.program_path());
  deps.terminate_stale_workers(program);

  supervise(deps, program);

  kill_worker("service exit");
  VR_TRY_STATUS(deps.host->report_stopped());
  VLOG_INFO(kLogTarget, "{} stopped", kServiceName);
  return base::ok();
}

void service_main(const std::vector<std::string>& args, ServiceDeps& deps) {
  if (auto st = run_service(args, deps); !st) VLOG_ERROR(kLogTarget, "Service fatal error: {}", st.error());
}

}  // namespace main_host
