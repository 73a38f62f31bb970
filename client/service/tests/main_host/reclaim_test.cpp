// Its own test program: it moves into a network namespace of its own, so the GameStream ports
// it uses are free and nothing outside the test is seen or touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/setup.h"
#include "main_host/stale_workers.h"
#include "session_launcher/session_launcher.h"
#include "test_support.h"
#include "built_paths.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// Starts `program --listen ports...` and returns once it listens.
pid_t start_listener(const std::string& program, std::vector<std::string> ports) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {program, "--listen"};
  args.insert(args.end(), ports.begin(), ports.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char buf[16] = {};
  auto n = rc == 0 ? ::read(out[0], buf, sizeof buf) : -1;
  ::close(out[0]);
  if (n <= 0) return -1;
  return pid;
}

bool reaped_within(pid_t pid, int ms) {
  return test_support::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                  std::chrono::milliseconds(ms));
}

}  // namespace

TEST(StaleWorkerReclaim, TerminatesOnlyOurOwnProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
  test_support::TempDir tmp;
  const std::string own = VELMORA_TEST_CHILD;
  const auto other = tmp.path / "other-program";
  fs::copy_file(own, other);
  fs::permissions(other, fs::perms::owner_all);

  pid_t stale = start_listener(own, {"47989", "48989"});
  pid_t foreign = start_listener(other.string(), {"52989"});
  ASSERT_GT(stale, 0);
  ASSERT_GT(foreign, 0);

  logging::ScopedCapture cap("info");
  main_host::terminate_stale_workers(own);

  EXPECT_TRUE(reaped_within(stale, 5000));
  EXPECT_TRUE(session_launcher::is_process_running(static_cast<std::uint32_t>(foreign)));
  const auto s = std::to_string(stale), f = std::to_string(foreign);
  std::vector<std::string> want = {
      "WARN velmora_host: Reclaiming GameStream port 47989 from stale host worker PID " + s,
      "INFO velmora_host: Stale host worker PID " + s + " exited",
      "WARN velmora_host: GameStream port 52989 belongs to another application: " + other.string() + " (PID " + f + ")",
  };
  if (foreign < stale) std::rotate(want.begin(), want.begin() + 2, want.end());
  EXPECT_EQ(cap.short_lines(), want);

  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
}
