// The memory guard in a child process with the counters it reads injected: past a limit, one
// line in memory-guard.log and exit 225; at a limit, it keeps polling.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "memory_guard.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

struct Case {
  const char* name;
  std::uint64_t bytes;
  std::uint32_t handles;
  bool breach;
};

// Runs the guard in a child with counters that answer once; the child's exit status.
int run_guard(const Case& c) {
  pid_t pid = fork();
  if (pid == 0) {
    runner::MemoryCounters counters;
    counters.private_bytes = [&] { return std::optional<std::uint64_t>(c.bytes); };
    counters.handles = [&]() -> std::optional<std::uint32_t> {
      // One check only: a guard that does not end the process at once returns.
      runner::memory_guard_stop().store(true);
      return c.handles;
    };
    ::_exit(runner::memory_guard(counters) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MemoryGuard, ALimitPassedEndsTheProcessWithOneLineAndItsCode) {
  const Case cases[] = {
      {"bytes at the limit", 1'073'741'824, 100, false},
      {"bytes past the limit", 1'073'741'825, 100, true},
      {"handles at the limit", 1000, 20000, false},
      {"handles past the limit", 1000, 20001, true},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir("velmora-guard");
    test_support::ScopedEnv program_data("ProgramData", dir.path.string());
    int code = run_guard(c);
    auto log = dir.path / "VelmoraRemote" / "logs" / "memory-guard.log";
    if (!c.breach) {
      EXPECT_EQ(code, 0) << c.name;
      EXPECT_FALSE(std::filesystem::exists(log)) << c.name;
      continue;
    }
    EXPECT_EQ(code, runner::kBreachExitCode) << c.name;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.name << ": " << line;
    std::string expected = " emergency exit: private=" + std::to_string(c.bytes) +
                           " bytes handles=" + std::to_string(c.handles) + " limits=1073741824/20000\n";
    EXPECT_EQ(line.substr(21), expected) << c.name;
    EXPECT_EQ(line[0], '[') << c.name;
  }
}

TEST(MemoryGuard, WithoutProgramDataTheLineGoesToTheUsersStateFolder) {
  test_support::TempDir dir("velmora-guard");
  test_support::ScopedEnv program_data("ProgramData", std::nullopt);
  test_support::ScopedEnv state("XDG_STATE_HOME", dir.path.string());
  EXPECT_EQ(run_guard({"handles", 0, 20001, true}), runner::kBreachExitCode);
  auto logs = dir.path / "VelmoraRemote" / "logs";
  EXPECT_TRUE(std::filesystem::exists(logs / "memory-guard.log"));
  EXPECT_EQ(std::filesystem::status(logs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(MemoryGuard, ProcessCountersReadThisProcess) {
  auto counters = runner::process_counters();
  auto bytes = counters.private_bytes();
  auto handles = counters.handles();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(handles.has_value());
  EXPECT_GT(*bytes, 0u);
  EXPECT_GE(*handles, 3u);  // at least the standard streams
}

}  // namespace
