#include "worker.h"

#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "file_server/file_server.h"
#include "firewall/firewall.h"
#include "host/launched_helpers.h"
#include "host/worker_seams.h"
#include "host_control/webrtc_tasks.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "session_launcher/child_records.h"
#include "signaling/device_identity.h"
#include "token_store/token_store.h"

namespace main_host {
namespace {

constexpr const char* T = "velmora_host";

int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

runtime::Task<void> start_file_server(file_transfer::SharedConsoleFiles files,
                                      std::shared_ptr<platform::CommandRunner> runner) {
  auto ex = co_await boost::asio::this_coro::executor;
  file_server::start(ex, std::move(files));
  // Its port is ephemeral: the firewall table learns it once bound.
  auto port = file_server::listening_port();
  if (!port || !runner) co_return;
  auto admitting = runtime::spawn_blocking([runner, port = *port] { firewall::admit_tcp_port(*runner, port); });
  co_await std::move(admitting);
}

// The WebRTC host ends through its own stop sequence, as when the port is told to stop it: its
// capture run and that run's blocking jobs end before the run time goes, which waits for them.
runtime::Task<void> end_hosting(host_control::ControlServerState state) {
  {
    auto op = co_await state.webrtc_op_lock->lock();
    co_await state.hosting->stop_webrtc("worker stop");
  }
  auto stopping = state.gamestream->stop();
  co_await std::move(stopping);
}

// However the stop sequence fares, the worker is gone this long after a stop signal.
constexpr std::chrono::seconds kStopSignalLimit{3};

}  // namespace

WorkerMembers worker_members(const WorkerWiring& wiring) {
  WorkerMembers p;
  p.start_file_server = [files = wiring.files, runner = wiring.runner] { return start_file_server(files, runner); };
  p.load_and_refresh = [] { return token_store::load_and_refresh(); };
  // One state for the worker: the restore and every connection share its slots and locks.
  auto state = worker_control_state(wiring);
  p.auto_start_always_on = [state](messages::AlwaysOnConfig config) {
    return host_control::auto_start_always_on(state, std::move(config));
  };
  p.serve_control_port = [state] { return host_control::run_server(state); };
  p.teardown = [state] { return end_hosting(state); };
  p.watch_stop_signal = [](std::function<void()> stop) {
    try {
      std::thread([stop = std::move(stop)] {
        const int sig = wait_for_stop_signal();
        VLOG_INFO(T, "Stop signal {} received", sig);
        stop();
        // A normal end returns from main long before this.
        std::this_thread::sleep_for(kStopSignalLimit);
        VLOG_ERROR(T, "Velmora Host worker did not stop within {}s of the stop signal; exiting",
                   kStopSignalLimit.count());
        host::exit_process_now(1);
      }).detach();
    } catch (const std::system_error& e) {
      VLOG_ERROR(T, "Failed to start the stop-signal thread: {}", e.what());
    }
  };
  return p;
}

WorkerMembers default_worker_members() { return worker_members(default_worker_wiring()); }

runtime::Task<void> run_worker(WorkerMembers parts) {
  // The registration answer's device identity goes to the store.
  signaling::set_device_identity_sink(token_store::persist_device_identity);

  if (parts.start_file_server) {
    auto starting = parts.start_file_server();
    co_await std::move(starting);
  }

  std::optional<messages::AlwaysOnConfig> config;
  if (parts.load_and_refresh) {
    auto loading = parts.load_and_refresh();
    config = co_await std::move(loading);
  }
  if (config && parts.auto_start_always_on) {
    auto restoring = parts.auto_start_always_on(std::move(*config));
    co_await std::move(restoring);
  }

  base::Status served;
  if (parts.serve_control_port) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto serve = parts.serve_control_port();
    auto serving = runtime::spawn(ex, std::move(serve));
    // A stop signal ends the control port's task; the worker then ends as after a normal stop.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    if (parts.watch_stop_signal) {
      parts.watch_stop_signal([stopped, h = serving.abort_handle()] {
        stopped->store(true);
        h.abort();
      });
    }
    auto joining = serving.join();
    auto joined = co_await std::move(joining);
    if (joined.ok()) {
      served = std::move(*joined);
    } else if (!stopped->load()) {
      served = joined.err();
    }
  } else {
    // Without a control port the worker lives until it is told to stop.
    auto waiting = runtime::spawn_blocking(wait_for_stop_signal);
    (void)co_await std::move(waiting);
  }
  if (parts.teardown) {
    auto tearing_down = parts.teardown();
    co_await std::move(tearing_down);
  }
  // A stop ends the capture run with the control port's task, before its own stop sequence
  // could end the helpers it launched: they end here.
  (void)host::launched_helpers().end_all();
  if (served.ok()) {
    VLOG_INFO(T, "Velmora Host worker stopped normally");
  } else {
    VLOG_ERROR(T, "Velmora Host worker error: {}", served.error());
  }
}

void run_worker_blocking() {
  // Helpers an earlier worker left are ended before this one starts its own.
  session_launcher::keep_child_records("worker");
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 64});
  rt.block_on(run_worker(default_worker_members()));
}

}  // namespace main_host
