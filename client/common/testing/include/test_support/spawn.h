#pragma once
// A program started with exactly the environment a test gives it (as systemd or the service would
// start it), its output in a file; for tests that wait on it and signal it by pid themselves.

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

struct SpawnOptions {
  std::string stdout_file = "/dev/null";  // made anew
  bool stderr_to_stdout = false;          // otherwise stderr stays the test's own
  bool default_signals = false;           // no signal blocked or ignored, whatever the test inherited
};

// Starts argv[0] (a path; no shell, no PATH search) with `env` as its whole environment; its pid,
// or -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnOptions& opts = {});

}  // namespace test_support
