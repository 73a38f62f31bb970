#include "main_host/stop_service.h"

#include <system_error>
#include <thread>

#include "logging/log.h"
#include "main_host/unit_install.h"
#include "platform/command_runner.h"

namespace main_host {

void stop_service_body(platform::CommandRunner& runner, Sleeper& sleeper,
                       const std::function<void(int)>& exit_process) {
  sleeper.sleep_for(std::chrono::milliseconds(300));
  // Whatever systemctl reports, the worker ends: a service still running treats the exit like
  // any other and starts a fresh worker.
  (void)runner.run({systemctl_path(), "stop", std::string(kServiceName) + ".service"});
  sleeper.sleep_for(std::chrono::seconds(5));
  exit_process(0);
}

bool stop_service(std::shared_ptr<platform::CommandRunner> runner, std::shared_ptr<Sleeper> sleeper,
                  std::function<void(int)> exit_process) {
  try {
    std::thread([runner = std::move(runner), sleeper = std::move(sleeper), exit_process = std::move(exit_process)] {
      stop_service_body(*runner, *sleeper, exit_process);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    VLOG_ERROR("velmora_host", "Failed to start the stop-service thread: {}", e.what());
    return false;
  }
}

}  // namespace main_host
