#include "main_host/systemd_host.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/error.h"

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

base::Status notify(const char* state) {
  int r = sd_notify(0, state);
  if (r < 0) return base::os_error("sd_notify", -r);
  if (r == 0) return base::Err("sd_notify: NOTIFY_SOCKET is not set");
  return base::ok();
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
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket)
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

base::Status SystemdHost::report_running() { return notify("READY=1\nSTATUS=running"); }

base::Status SystemdHost::report_stopped() { return notify("STOPPING=1\nSTATUS=stopped"); }

}  // namespace main_host
