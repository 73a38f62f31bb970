#pragma once
// The stop-service thread the control server starts for ShutdownService: it stops the service
// unit from inside the worker and then ends the worker.

#include <functional>
#include <memory>

#include "main_host/sleeper.h"

namespace platform {
class CommandRunner;
}

namespace main_host {

// 300 ms, `systemctl stop VelmoraHostService.service` (its outcome ignored), 5 s, exit 0.
void stop_service_body(platform::CommandRunner& runner, Sleeper& sleeper, const std::function<void(int)>& exit_process);

// Starts the body on a detached thread; false when the thread cannot be made.
bool stop_service(std::shared_ptr<platform::CommandRunner> runner, std::shared_ptr<Sleeper> sleeper,
                  std::function<void(int)> exit_process);

}  // namespace main_host
