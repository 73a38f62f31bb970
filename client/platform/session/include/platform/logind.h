#pragma once
// Sessions from logind over the system bus (sd-bus).

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/sessions.h"

namespace platform {

class LogindSessions final : public SessionSource {
 public:
  LogindSessions() = default;
  ~LogindSessions() override;

  std::optional<SessionInfo> active_console_session() override;
  std::optional<SessionInfo> session(const std::string& id) override;
  void start_events(SessionEventHandler handler) override;
  void stop_events() override;

 private:
  void run_events(SessionEventHandler handler);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform
