#include "systemd_host.h"

#include <signal.h>

#include "base/error.h"
#include "platform/systemd.h"

namespace main_host {
namespace {

// SIGUSR1 only ends the handler's thread.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

SystemdHost::~SystemdHost() {
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
}

void SystemdHost::block_control_signals() {
  sigset_t set = control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Status SystemdHost::check_started_by_systemd() {
  if (!platform::systemd::has_notify_socket())
    return base::Err(
        "The service process could not connect to the service controller: not started by systemd "
        "(NOTIFY_SOCKET is not set); start it with systemctl start VelmoraHostService");
  return base::ok();
}

base::Status SystemdHost::register_control_handler(ControlHandler handler) {
  block_control_signals();
  thread_ = std::thread([h = std::move(handler)] {
    sigset_t set = control_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      // systemd stops and shuts down alike, with SIGTERM.
      h(kControlStop, 0, {});
    }
  });
  return base::ok();
}

base::Status SystemdHost::report_running() { return platform::systemd::notify("READY=1\nSTATUS=running"); }

base::Status SystemdHost::report_stopped() { return platform::systemd::notify("STOPPING=1\nSTATUS=stopped"); }

}  // namespace main_host
