#include "worker.h"

#include <signal.h>

#include "host/main_task.h"
#include "host/webrtc_host.h"
#include "host/worker_bindings.h"
#include "logging/log.h"
#include "platform/logind.h"
#include "runtime/blocking.h"
#include "runtime/runtime.h"
#include "signaling/device_identity.h"
#include "streaming/registration.h"
#include "streaming/setup.h"
#include "token_store/token_store.h"

namespace main_host {
namespace {

constexpr const char* T = "velmora_host";
constexpr const char* kIpcTarget = "velmora_host::ipc";

// The WebRTC host the stand-in restore started, so that the worker's end can stop it.
struct RestoredHost {
  std::shared_ptr<host::WebRtcHost> handle;
  std::optional<runtime::JoinHandle<void>> task;
};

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

}  // namespace

WorkerParts default_worker_parts() {
  WorkerParts p;
  p.load_and_refresh = [] { return token_store::load_and_refresh(); };
  // The viewer sessions' registration and set-up behind the main task's seam.
  p.bind_viewer_sessions = [](host::WorkerSeams& seams) {
    seams.viewers.run_signaling_receiver = [](host::ServicePtr service, std::string device_name, bool always_on) {
      return streaming::run_signaling_receiver(std::move(service), std::move(device_name), always_on);
    };
    seams.viewers.setup_viewer_session = [](std::string viewer_id, std::string viewer_name, host::ServicePtr service) {
      return streaming::setup_viewer_session(std::move(viewer_id), std::move(viewer_name), std::move(service));
    };
  };
  return p;
}

runtime::Task<void> run_worker(WorkerParts parts) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The registration answer's device identity goes to the store.
  signaling::set_device_identity_sink(token_store::persist_device_identity);

  if (parts.start_file_server) co_await parts.start_file_server();

  RestoredHost restored;
  std::optional<messages::AlwaysOnConfig> config;
  if (parts.load_and_refresh) config = co_await parts.load_and_refresh();
  if (config) {
    if (parts.auto_start_always_on) {
      co_await parts.auto_start_always_on(std::move(*config));
    } else {
      VLOG_INFO(kIpcTarget, "Auto-starting always-on from stored config (device: {}, url: {})", config->device_name,
                config->signaling_url);
      auto handle = std::make_shared<host::WebRtcHost>(
          host::WebRtcHost::create(config->signaling_url, config->access_token, config->device_name, true));
      // The control server's in-process capture setting is on by default.
      handle->direct_capture = true;
      auto seams = std::make_shared<host::WorkerSeams>(
          host::real_worker_seams(std::make_shared<platform::LogindSessions>()));
      if (parts.bind_viewer_sessions) parts.bind_viewer_sessions(*seams);
      restored.handle = handle;
      restored.task.emplace(runtime::spawn(ex, [](std::shared_ptr<host::WebRtcHost> h,
                                                  std::shared_ptr<const host::WorkerSeams> s) -> runtime::Task<void> {
        auto running = host::run_webrtc_host(std::move(h), std::move(s));
        auto st = co_await std::move(running);
        if (!st.ok()) VLOG_ERROR(kIpcTarget, "WebRTC host (always-on auto-start) error: {}", st.error());
      }(handle, seams)));
    }
  }

  base::Status served;
  if (parts.serve_control_port) {
    served = co_await parts.serve_control_port();
  } else {
    // Until the control port is served here, the worker lives until it is told to stop.
    auto waiting = runtime::spawn_blocking(wait_for_stop_signal);
    (void)co_await std::move(waiting);
  }
  if (restored.handle) {
    restored.handle->running->store(false);
    if (restored.task) {
      auto joining = restored.task->join();
      (void)co_await runtime::timeout(std::chrono::seconds(8), std::move(joining));
    }
  }
  if (served.ok()) {
    VLOG_INFO(T, "Velmora Host worker stopped normally");
  } else {
    VLOG_ERROR(T, "Velmora Host worker error: {}", served.error());
  }
}

void run_worker_blocking() {
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 64});
  rt.block_on(run_worker(default_worker_parts()));
}

}  // namespace main_host
