#pragma once
// Running system programs: an argv vector with an absolute program path, never a shell.
// The real runner waits for the program with a timeout; tests use the recording one
// (platform/recording_runner.h in velmora_process_testing) so that nothing is really run.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/process.h"

namespace platform {

struct CommandOptions {
  // The program is killed (with everything it started in its process group) after this.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Each of standard output and standard error is kept up to this many bytes; the rest is read
  // and dropped so the program never blocks on a full pipe.
  std::size_t max_output = 1 << 20;
  // The environment ("NAME=value" entries); the caller's own when not given.
  std::optional<std::vector<std::string>> env;
  // A descriptor that, once readable, ends the run early: the program is killed as at the
  // timeout and the run fails. Not read from; -1 for none.
  int cancel_fd = -1;
};

struct CommandResult {
  // The exit code, or nullopt when a signal ended the program.
  std::optional<int> exit_code;
  int signal = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool success() const { return exit_code == 0; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (an absolute path) with argv and waits for it. An error means the program did
  // not run to its end (bad argv, spawn failure, timeout); a non-zero exit is a result.
  virtual base::Result<CommandResult> run(const std::vector<std::string>& argv, const CommandOptions& options = {}) = 0;
};

// The systemctl program: $VELMORA_SYSTEMCTL when it is an absolute path (tests record the calls
// with a script there), else /usr/bin/systemctl.
inline constexpr const char* kSystemctlEnv = "VELMORA_SYSTEMCTL";
std::string systemctl_path();

// Checks what every runner requires of argv: not empty, an absolute program path, no NUL bytes.
base::Status validate_argv(const std::vector<std::string>& argv);

// posix_spawn with stdin from /dev/null, captured stdout and stderr, no descriptors of ours
// other than those, default signal handling and an empty signal mask, in its own process group.
class SystemRunner final : public CommandRunner {
 public:
  base::Result<CommandResult> run(const std::vector<std::string>& argv, const CommandOptions& options = {}) override;
};

// A program left running with a pipe to its standard input (standard output and error go to
// /dev/null), set up as SystemRunner sets its programs up; known by a pidfd, so that waits and
// kills never reach a process that merely took its number.
struct InputProgram {
  Process process;
  base::UniqueFd input;  // close-on-exec; closing it is the program's end of file
};
base::Result<InputProgram> spawn_with_input(const std::vector<std::string>& argv);

}  // namespace platform
