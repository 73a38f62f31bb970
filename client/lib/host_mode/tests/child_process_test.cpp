// A program the app started is stopped with SIGTERM and, when it outlives the stop's time-out,
// SIGKILL; its end reaches the loop through its pidfd, so the loop never waits for it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "clock.h"
#include "event_loop.h"
#include "host_programs.h"

namespace app {
namespace {

using app_testing::until;

TEST(ChildProcess, StopEndsAProgramAtSigtermOrKillsItAtTheTimeOut) {
  struct Case {
    const char* what;
    const char* script;
    int expected;
  };
  const Case cases[] = {
      {"ends at SIGTERM with its own status", "trap 'exit 7' TERM; : >\"$1\"; while :; do sleep 0.05; done", 7},
      {"ignores SIGTERM: killed at the time-out", "trap '' TERM; : >\"$1\"; while :; do sleep 0.05; done", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clock clock;
    clock.pause();
    QTemporaryDir dir;
    const QString ready = dir.filePath("ready");
    auto child = ChildProcess::start(clock, "/bin/sh", {"-c", c.script, "sh", ready});
    ASSERT_TRUE(child.ok()) << child.error();
    // The shell has set its trap before the stop comes.
    ASSERT_TRUE(until([&] { return QFile::exists(ready); }));
    auto stopped = (*child)->stop(5000);
    if (c.expected == -1) {
      // The clock's time-out alone ends it.
      EXPECT_FALSE(stopped.done());
      clock.advance(5000);
    }
    ASSERT_TRUE(until([&] { return stopped.done(); }));
    EXPECT_EQ(stopped.get(), c.expected);
  }
}

}  // namespace
}  // namespace app
