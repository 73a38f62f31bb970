#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/recording_runner.h"

using namespace std::chrono;
using platform::CommandOptions;
using platform::RecordingRunner;
using platform::SystemRunner;
using testing::HasSubstr;

TEST(SystemRunner, CapturesOutputAndExitCode) {
  SystemRunner runner;
  auto r = runner.run({"/bin/echo", "hello", "a b", "$HOME;`x`"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->success());
  // Arguments reach the program as they are: no shell in between.
  EXPECT_EQ(r->stdout_text, "hello a b $HOME;`x`\n");

  auto failed = runner.run({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->stdout_text, "out");
  EXPECT_EQ(failed->stderr_text, "err");

  auto killed = runner.run({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(SystemRunner, RefusesBadArgvAndReportsSpawnFailures) {
  SystemRunner runner;
  EXPECT_THAT(runner.run({"echo", "hi"}).error(), HasSubstr("not absolute"));
  EXPECT_THAT(runner.run({"./echo"}).error(), HasSubstr("not absolute"));
  EXPECT_FALSE(runner.run({}).ok());
  EXPECT_FALSE(runner.run({"/bin/echo", std::string("a\0b", 3)}).ok());
  EXPECT_EQ(runner.run({"/nonexistent/velmora-tool"}).error(),
            "posix_spawn /nonexistent/velmora-tool: No such file or directory (os error 2)");
}

TEST(SystemRunner, TimeoutKillsTheWholeGroup) {
  SystemRunner runner;
  CommandOptions opts;
  opts.timeout = milliseconds(200);
  auto start = steady_clock::now();
  // The shell's child sleeps too and holds the pipes; both must go.
  auto r = runner.run({"/bin/sh", "-c", "/bin/sleep 30; echo late"}, opts);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "/bin/sh: timed out after 200 ms");
  EXPECT_LT(took, seconds(5));
}

TEST(SystemRunner, ExitIsNotHeldUpByABackgroundChildHoldingThePipes) {
  SystemRunner runner;
  CommandOptions opts;
  opts.timeout = seconds(20);
  auto start = steady_clock::now();
  auto r = runner.run({"/bin/sh", "-c", "/bin/sleep 5 & echo started"}, opts);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_LT(steady_clock::now() - start, seconds(4));
}

TEST(SystemRunner, OutputIsBoundedAndDescriptorsDoNotLeak) {
  SystemRunner runner;
  CommandOptions opts;
  opts.max_output = 1000;
  auto big = runner.run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo done >&2"}, opts);
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->stdout_text, std::string(1000, 'x'));
  EXPECT_TRUE(big->stdout_truncated);
  EXPECT_EQ(big->stderr_text, "done\n");
  EXPECT_FALSE(big->stderr_truncated);

  // A descriptor opened without close-on-exec stays out of the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto fds = runner.run({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(fds->stdout_text, "0\n1\n2\n3\n");  // 3 is ls's own handle on the folder

  opts.env = std::vector<std::string>{"VELMORA_X=1"};
  auto env = runner.run({"/usr/bin/env"}, opts);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->stdout_text, "VELMORA_X=1\n");
}

// The program reads what is written and ends at the end of its input; it holds none of our
// descriptors but its input, and a program that does not end is killed through its pidfd.
TEST(SpawnWithInput, FeedsTheProgramUntilItsEndOfInput) {
  char dir[] = "/tmp/velmora-input-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out";
  int leaky = ::open("/dev/null", O_RDONLY);
  auto cat = platform::spawn_with_input({"/bin/sh", "-c", "ls /proc/self/fd > " + out + ".fds; cat > " + out});
  ::close(leaky);
  ASSERT_TRUE(cat.ok()) << cat.error();
  ASSERT_EQ(::write(cat->input.get(), "line 1\nline 2\n", 14), 14);
  EXPECT_TRUE(cat->process.is_running());
  cat->input.reset();
  ASSERT_TRUE(cat->process.wait_for_exit(seconds(10)));
  EXPECT_EQ(cat->process.exit_status(), 0);
  auto read = [](const std::string& path) {
    auto r = SystemRunner().run({"/bin/cat", path});
    return r.ok() ? r->stdout_text : std::string();
  };
  EXPECT_EQ(read(out), "line 1\nline 2\n");
  EXPECT_EQ(read(out + ".fds"), "0\n1\n2\n3\n");  // 3 is ls's own handle on the folder

  auto sleeper = platform::spawn_with_input({"/bin/sleep", "30"});
  ASSERT_TRUE(sleeper.ok());
  EXPECT_FALSE(sleeper->process.wait_for_exit(milliseconds(50)));
  ASSERT_TRUE(sleeper->process.terminate().ok());
  EXPECT_TRUE(sleeper->process.wait_for_exit(seconds(10)));
  EXPECT_EQ(sleeper->process.exit_status(), 128 + SIGKILL);

  EXPECT_THAT(platform::spawn_with_input({"sleep", "1"}).error(), HasSubstr("not absolute"));
  SystemRunner().run({"/bin/rm", "-r", dir});
}

TEST(RecordingRunner, RecordsAndAnswersFromTheScript) {
  RecordingRunner runner;
  runner.push_exit(1, "", "unit not found");
  runner.push_result(base::Err("timed out"));
  EXPECT_EQ(runner.run({"/usr/bin/systemctl", "stop", "x"})->stderr_text, "unit not found");
  EXPECT_EQ(runner.run({"/usr/sbin/nft", "list", "ruleset"}).error(), "timed out");
  EXPECT_TRUE(runner.run({"/usr/bin/true"})->success());  // script used up: plain success
  runner.set_handler([](const std::vector<std::string>& argv) {
    platform::CommandResult r;
    r.exit_code = static_cast<int>(argv.size());
    return base::Result<platform::CommandResult>(r);
  });
  EXPECT_EQ(runner.run({"/bin/a", "b", "c"})->exit_code, 3);
  EXPECT_FALSE(runner.run({"systemctl", "reboot"}).ok());  // refused like the real one, not recorded
  using Argv = std::vector<std::string>;
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"/usr/bin/systemctl", "stop", "x"},
                                               {"/usr/sbin/nft", "list", "ruleset"},
                                               {"/usr/bin/true"},
                                               {"/bin/a", "b", "c"}}));
}
