#include "entry.h"

#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "logging/log.h"
#include "main_host/logging_setup.h"
#include "main_host/service.h"
#include "systemd_host.h"
#include "main_host/unit_install.h"
#include "worker.h"
#include "platform/allocator.h"
#include "platform/command_runner.h"
#include "platform/logind.h"
#include "platform/process.h"
#include "vdd/vdd.h"
#include "log_target.h"

namespace main_host {
namespace {

constexpr const char* kVddTarget = "velmora_host::vdd";

int fatal(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  return 1;
}

int error_report(const std::string& description) { return fatal("Error: " + description); }

void print_line(const std::string& line) {
  std::fflush(stdout);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int console_mode() {
  // Blocked before the logger starts its threads, so a stop signal always reaches the wait below
  // instead of ending the process at once.
  SystemdHost::block_control_signals();
  if (auto st = init_logging(true); !st) return fatal(st.error());
  VLOG_INFO(kLogTarget, "Velmora Host running in console mode (worker logic)...");
  platform::SystemRunner runner;
  firewall::ensure_inbound_rule(runner);
  run_worker_blocking();
  return 0;
}

int worker_mode() {
  SystemdHost::block_control_signals();
  if (auto st = init_file_logging(kWorkerLogPrefix); !st) return fatal(st.error());
  VLOG_INFO(kLogTarget, "Velmora Host worker starting (user session)...");
  run_worker_blocking();
  return 0;
}

int install_mode() {
  if (auto st = init_logging(true); !st) return fatal(st.error());
  auto exe = platform::current_exe();
  if (!exe) return error_report(exe.error());
  platform::SystemRunner runner;
  if (auto st = install_service(runner, unit_dir(), *exe, systemctl_path()); !st) return error_report(st.error());
  VLOG_INFO(kLogTarget, "Service installed: {}", kServiceName);
  print_line(fmt::format("{} installed successfully", kServiceName));
  return 0;
}

int uninstall_mode() {
  if (auto st = init_logging(true); !st) return fatal(st.error());
  platform::SystemRunner runner;
  if (auto st = uninstall_host(runner, unit_dir(), systemctl_path()); !st) return error_report(st.error());
  VLOG_INFO(kLogTarget, "Service uninstalled: {}", kServiceName);
  print_line(fmt::format("{} uninstalled successfully", kServiceName));
  return 0;
}

int vdd_mode(bool install) {
  if (auto st = init_logging(true); !st) return fatal(st.error());
  if (install) {
    vdd::install();
  } else if (auto st = vdd::set_monitor_count(0); st) {
    VLOG_INFO(kVddTarget, "VDD monitor count set to 0");
  } else {
    VLOG_WARN(kVddTarget, "VDD set count 0: {}", st.error());
  }
  print_line(install ? "VDD install routine completed" : "VDD uninstall routine completed");
  return 0;
}

int service_mode(int argc, char** argv) {
  // Before any thread exists, so that only the handler's thread takes SIGTERM.
  SystemdHost::block_control_signals();
  if (auto st = init_logging(false); !st) return fatal(st.error());
  if (auto st = SystemdHost::check_started_by_systemd(); !st) return error_report(st.error());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  SystemdHost host;
  platform::LogindSessions sessions;
  platform::SystemRunner runner;
  ServiceDeps deps = default_service_deps(host, sessions, runner);
  service_main(args, deps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the service, the worker and the console host all run sessions.
  platform::bound_allocator();
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "run" || verb == "--console") return console_mode();
  if (verb == "--worker") return worker_mode();
  if (verb == "install") return install_mode();
  if (verb == "uninstall") return uninstall_mode();
  if (verb == "vdd-install") return vdd_mode(true);
  if (verb == "vdd-uninstall") return vdd_mode(false);
  return service_mode(argc, argv);
}

}  // namespace main_host
