// Test entry for the app's services: they live on the Qt event loop of the main thread, as in
// the runner.
#include <QApplication>

#include <gtest/gtest.h>

#include "async_task.h"

namespace {
// What a test left queued runs once its objects are gone, as it would on the app's loop: a step
// that a teardown ended (cancelled) resumes and frees its frame, and a continuation that outlived
// its owner shows here, in the test that left it.
struct DrainAfterEachTest : testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { app::drainMicrotasks(); }
};
}  // namespace

int main(int argc, char** argv) {
  // The leak check preloads LeakSanitizer into the test program alone: a program a test starts
  // (openssl, a server of the test's) would end with its own leaks as its exit status.
  if (qEnvironmentVariable("LD_PRELOAD").contains("liblsan")) qunsetenv("LD_PRELOAD");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new DrainAfterEachTest);
  return RUN_ALL_TESTS();
}
