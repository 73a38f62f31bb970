// The update button's work: it asks the local host service for the signed update by leaving a
// request in the requests folder, starts the service, and follows the service's answer there.
// Nothing is downloaded here; a successful installation ends this process from outside.
#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "async_task.h"

namespace platform {
class CommandRunner;
}

namespace app {

class Clock;

inline constexpr std::int64_t kUpdateAcceptLimitMs = 12'000;
inline constexpr std::int64_t kUpdateInstallLimitMs = 240'000;
inline constexpr std::int64_t kUpdatePollMs = 100;

class UpdateService : public QObject {
  Q_OBJECT

 public:
  explicit UpdateService(Clock& clock, QObject* parent = nullptr);
  ~UpdateService() override;

  // Tests record the service start instead of running systemctl.
  void setRunner(std::shared_ptr<platform::CommandRunner> runner) { runner_ = std::move(runner); }

  // Ends in an error whose text the screen shows after "Update failed: " (a running install ends
  // the app before); status gets each status line.
  Future<base::Status> downloadAndInstallUpdate(std::function<void(const QString&)> status);

 private:
  Clock& clock_;
  std::shared_ptr<platform::CommandRunner> runner_;
};

// The request's three lines: the tag, the time in ms since the epoch, the nonce.
std::string updateRequestText(std::int64_t requestMs, const std::string& nonce);

}  // namespace app
