#pragma once
// A command runner for tests: it runs nothing, records every argv and answers from a script.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace platform {

// Records every argv and answers from a script: queued results first, then the handler if
// set, else a successful empty result.
class RecordingRunner final : public CommandRunner {
 public:
  using Handler = std::function<base::Result<CommandResult>(const std::vector<std::string>&)>;

  base::Result<CommandResult> run(const std::vector<std::string>& argv, const CommandOptions& options = {}) override;

  void push_result(base::Result<CommandResult> r);
  // Queues a result with this exit code and standard output.
  void push_exit(int code, std::string stdout_text = {}, std::string stderr_text = {});
  void set_handler(Handler h);

  std::vector<std::vector<std::string>> calls() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::deque<base::Result<CommandResult>> queued_;
  Handler handler_;
};

}  // namespace platform
