// systemctl and friends run off the loop by a worker its service owns: results come back on the
// loop in order, and the worker's end waits for the command under way, so that no thread uses the
// runner after its owner, and drops the commands queued behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <QFileInfo>
#include <QTemporaryDir>

#include "event_loop.h"
#include "host_programs.h"
#include "platform/recording_runner.h"

namespace app {
namespace {

using app_testing::until;

TEST(CommandWorker, ItsEndWaitsForTheCommandUnderWayAndDropsTheQueued) {
  auto runner = std::make_shared<platform::RecordingRunner>();
  std::atomic<bool> slowEntered{false}, slowLeft{false};
  runner->set_handler([&](const std::vector<std::string>& argv) -> base::Result<platform::CommandResult> {
    if (argv.back() == "slow") {
      slowEntered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      slowLeft = true;
    }
    return platform::CommandResult{argv.back() == "fails" ? 3 : 0, 0, argv.back(), {}};
  });
  {
    CommandWorker worker(runner);
    auto first = worker.run({"/usr/bin/true", "first"});
    auto second = worker.run({"/usr/bin/true", "fails"});
    ASSERT_TRUE(until([&] { return first.done() && second.done(); }));
    EXPECT_EQ(first.get()->stdout_text, "first");
    EXPECT_EQ(second.get()->exit_code, 3);

    auto slow = worker.run({"/usr/bin/true", "slow"});
    auto queued = worker.run({"/usr/bin/true", "queued"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!slowEntered.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(slowEntered.load());
  }
  EXPECT_TRUE(slowLeft.load()) << "the worker ended while its command still ran";
  std::vector<std::string> ran;
  for (const auto& argv : runner->calls()) ran.push_back(argv.back());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "fails", "slow"}));
}

// A real program that would run for half a minute (a systemctl waiting on an authentication
// prompt) does not hold the worker's end: it is killed, and its end comes at once.
TEST(CommandWorker, ItsEndEndsTheProgramUnderWay) {
  auto runner = std::make_shared<platform::SystemRunner>();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString running = dir.filePath("running");
  const auto started = std::chrono::steady_clock::now();
  std::optional<Future<base::Result<platform::CommandResult>>> sleeping;
  {
    CommandWorker worker(runner);
    // It says when it runs, then sleeps: the worker ends while the program is under way.
    sleeping = worker.run({"/bin/sh", "-c", ": > \"$0\"; exec /bin/sleep 30", running.toStdString()});
    auto probe = worker.run({"/bin/true"});  // queued behind it: never runs
    ASSERT_TRUE(until([&] { return QFileInfo::exists(running); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Its result still reaches the loop: the program was cancelled, not finished.
  ASSERT_TRUE(until([&] { return sleeping->done(); }));
  ASSERT_FALSE(sleeping->get().ok());
  EXPECT_NE(sleeping->get().error().find("cancelled"), std::string::npos) << sleeping->get().error();
}

}  // namespace
}  // namespace app
