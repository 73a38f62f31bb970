#include "platform/recording_runner.h"

namespace platform {

base::Result<CommandResult> RecordingRunner::run(const std::vector<std::string>& argv, const CommandOptions&) {
  VR_TRY_STATUS(validate_argv(argv));
  Handler handler;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    if (!queued_.empty()) {
      auto r = std::move(queued_.front());
      queued_.pop_front();
      return r;
    }
    handler = handler_;
  }
  if (handler) return handler(argv);
  CommandResult ok;
  ok.exit_code = 0;
  return ok;
}

void RecordingRunner::push_result(base::Result<CommandResult> r) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(r));
}

void RecordingRunner::push_exit(int code, std::string stdout_text, std::string stderr_text) {
  CommandResult r;
  r.exit_code = code;
  r.stdout_text = std::move(stdout_text);
  r.stderr_text = std::move(stderr_text);
  push_result(std::move(r));
}

void RecordingRunner::set_handler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<std::vector<std::string>> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  queued_.clear();
}

}  // namespace platform
