// What host mode and always-on run on this machine: systemctl through the platform's command
// runner (off the main loop), the host program beside the app started as our own child (held by
// pidfd) and the elevated `pkexec velmora-host run`, allowed only for a root-owned program in a
// folder nobody else can write.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/command_runner.h"
#include "platform/process.h"
#include "async_task.h"

namespace app {

class Clock;

inline constexpr const char* kHostUnit = "VelmoraHostService.service";
inline constexpr std::int64_t kWorkerStopMs = 3000;

// The host program, in the folder of the running app (one folder for the client programs).
QString hostProgramPath();

class OrderedWorker;

// Runs commands through the runner on a thread it owns, one at a time in the order given, so
// that the main loop never waits for a program; each result comes back on the main loop. Its end
// cancels the command under way (killed as at its timeout: a systemctl waiting on an
// authentication prompt must not hold the app's exit), waits for the runner to return and drops
// the commands queued behind it (their futures never settle): nothing uses the runner once the
// owner is gone.
class CommandWorker {
 public:
  explicit CommandWorker(std::shared_ptr<platform::CommandRunner> runner);
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  Future<base::Result<platform::CommandResult>> run(std::vector<std::string> argv,
                                                    platform::CommandOptions options = {});

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
  base::UniqueFd cancel_;  // an eventfd, written once at the end
  std::unique_ptr<OrderedWorker> worker_;
};

// `systemctl <verb> VelmoraHostService.service`, as argv.
std::vector<std::string> systemctlArgv(const char* verb);

// A host program started by this app: ended with SIGTERM, then SIGKILL at the deadline.
class ChildProcess {
 public:
  // Starts program with args (no shell), standard streams to /dev/null.
  static base::Result<std::shared_ptr<ChildProcess>> start(Clock& clock, const QString& program,
                                                           const QStringList& args);

  std::uint32_t pid() const { return process_.pid(); }
  bool running() { return process_.is_running(); }
  // SIGTERM now; SIGKILL once `ms` passed on the client clock. Yields the exit code, or -1 when
  // it had to be killed.
  Future<int> stop(std::int64_t ms = kWorkerStopMs);

 private:
  ChildProcess(Clock& clock, platform::Process p) : clock_(clock), process_(std::move(p)) {}
  Clock& clock_;
  platform::Process process_;
};

// Whether `program` may be started elevated: a regular file owned by root, as is its folder, and
// neither writable by group or others. The refusal says why.
base::Status elevatedLaunchAllowed(const QString& program);

}  // namespace app
