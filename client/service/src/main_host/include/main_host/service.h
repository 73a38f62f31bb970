#pragma once
// The service body: keeps one session worker alive in the active console session, handles the
// marker requests and pending updates on every step, and answers stop and session controls.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "main_host/sleeper.h"

namespace platform {
class CommandRunner;
}
namespace platform {
class SessionSource;
}

namespace main_host {

// Control codes and answers of the service control handler.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;

inline constexpr int kWaitSteps = 50;
inline constexpr std::chrono::milliseconds kWaitStep{100};

using ControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, const std::string& session_id)>;

// What the service manager offers the service body (systemd here, a fake in tests).
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual base::Status register_control_handler(ControlHandler handler) = 0;
  virtual base::Status report_running() = 0;
  virtual base::Status report_stopped() = 0;
};

// The service's calls into work that plugs in later; each default does nothing.
class ServiceExtensions {
 public:
  virtual ~ServiceExtensions() = default;
  // A pending signed update request in the marker folder.
  virtual void apply_update_request() {}
  // A pending client relaunch; true when nothing is pending any more.
  virtual bool relaunch_viewer() { return true; }
  // Installs the virtual display driver once.
  virtual void vdd_install() {}
};

struct ServiceDeps {
  ServiceHost* host = nullptr;
  platform::SessionSource* sessions = nullptr;
  platform::CommandRunner* runner = nullptr;
  std::shared_ptr<Sleeper> sleeper;         // the supervision loop's waits
  std::shared_ptr<Sleeper> poller_sleeper;  // the relaunch poller's waits
  std::shared_ptr<ServiceExtensions> extensions;
  // The program started as the worker: our own executable.
  std::function<base::Result<std::string>()> program_path;
  std::function<void()> ensure_firewall;
  std::function<void(const std::string& own_exe)> terminate_stale_workers;
  std::function<std::filesystem::path()> marker_dir;
  // Creates or mends the folders the markers and requests arrive in, before the first look.
  std::function<void()> prepare_folders;
  uid_t service_uid = 0;
};

// The real members: our executable, the nft rule, the /proc reclaim, the runtime and requests
// folders.
ServiceDeps default_service_deps(ServiceHost& host, platform::SessionSource& sessions, platform::CommandRunner& runner);

// Process-wide state shared by the loop, the control handler and the service's threads.
extern std::atomic<bool> SERVICE_RUNNING;
extern std::atomic<std::uint32_t> WORKER_PID;  // 0: no worker
extern std::atomic<bool> WAKE_LAUNCHER;

// The session the stored worker was started in; empty when there is none.
std::string worker_session();

// Runs the service body and logs a fatal error.
void service_main(const std::vector<std::string>& args, ServiceDeps& deps);
base::Status run_service(const std::vector<std::string>& args, ServiceDeps& deps);
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, const std::string& session_id);
// Terminates the stored worker, if any, and waits up to 5 s for its end.
void kill_worker(std::string_view reason);

// Retries a pending client relaunch: after 2 s, then every 2 s, at most 60 attempts.
void relaunch_viewer_poller(std::shared_ptr<ServiceExtensions> extensions, std::shared_ptr<Sleeper> sleeper);

}  // namespace main_host
