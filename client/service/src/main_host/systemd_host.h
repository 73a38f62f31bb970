#pragma once
// The service under systemd: readiness and stopping through sd_notify, STOP from SIGTERM
// (and SIGINT), read by a thread of its own.

#include <pthread.h>

#include <thread>

#include "main_host/service.h"

namespace main_host {

class SystemdHost final : public ServiceHost {
 public:
  SystemdHost() = default;
  ~SystemdHost() override;

  // Blocks the control signals in the calling thread; call before any other thread starts so
  // that only the handler's thread receives them.
  static void block_control_signals();
  // The service mode runs only as systemd's process: NOTIFY_SOCKET must be there.
  static base::Status check_started_by_systemd();

  base::Status register_control_handler(ControlHandler handler) override;
  base::Status report_running() override;
  base::Status report_stopped() override;

 private:
  std::thread thread_;
};

}  // namespace main_host
