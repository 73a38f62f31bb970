#include "clock.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app_scope.h"
#include "app_test_parts.h"
#include "core_services.h"
#include "preferences.h"

namespace app {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.pause(); }
  Clock clock;
};

TEST_F(ClockTest, PausedTimeMovesOnlyByAdvanceAndRunsCallbacksInDeadlineOrder) {
  std::vector<std::pair<int, std::int64_t>> ran;
  std::int64_t start = clock.nowMs();
  QDateTime wall = clock.currentDateTime();
  clock.callLater(300, nullptr, [&] { ran.push_back({3, clock.nowMs() - start}); });
  clock.callLater(100, nullptr, [&] {
    ran.push_back({1, clock.nowMs() - start});
    // Added while running and due within the same advance: runs in it.
    clock.callLater(50, nullptr, [&] { ran.push_back({2, clock.nowMs() - start}); });
  });
  std::uint64_t cancelled = clock.callLater(200, nullptr, [&] { ran.push_back({9, 0}); });
  clock.cancel(cancelled);
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran.empty());
  clock.advance(299);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair(1, std::int64_t{100}));
  EXPECT_EQ(ran[1], std::make_pair(2, std::int64_t{150}));
  clock.advance(1);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], std::make_pair(3, std::int64_t{300}));
  EXPECT_EQ(clock.currentDateTime(), wall.addMSecs(300));
  EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(ClockTest, CallbackOfADestroyedContextDoesNotRunNorWait) {
  auto context = std::make_unique<QObject>();
  bool ran = false;
  clock.callLater(10, context.get(), [&] { ran = true; });
  EXPECT_EQ(clock.pendingCount(), 1);
  context.reset();
  EXPECT_EQ(clock.pendingCount(), 0);
  clock.advance(10);
  EXPECT_FALSE(ran);
}

TEST_F(ClockTest, RepeatingTimerFiresEveryIntervalUntilStopped) {
  ClockTimer timer(clock);
  timer.setRepeat(true);
  int fired = 0;
  QObject::connect(&timer, &ClockTimer::timeout, [&] {
    if (++fired == 3) timer.stop();
  });
  timer.start(1000);
  clock.advance(10'000);
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(timer.isActive());
}

// A timer QML makes runs on the clock of its engine's scope: the one the test pauses.
TEST_F(ClockTest, ATimerQmlMakesTakesItsEnginesClock) {
  QTemporaryDir dir;
  testing::TestRunnerContext runner(clock);
  CoreServices core(runner.context(), std::make_unique<Preferences>(dir.path(), false));
  AppScope scope;
  scope.core = &core;
  QQmlEngine engine;
  scope.attachTo(engine);
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData("import Velmora.Core\nClockTimer { interval: 500; running: true }", QUrl());
  std::unique_ptr<QObject> made(component.create());
  auto* timer = qobject_cast<ClockTimer*>(made.get());
  ASSERT_NE(timer, nullptr) << component.errorString().toStdString();
  int fired = 0;
  QObject::connect(timer, &ClockTimer::timeout, [&] { ++fired; });
  EXPECT_EQ(clock.pendingCount(), 1);
  clock.advance(499);
  EXPECT_EQ(fired, 0);
  clock.advance(1);
  EXPECT_EQ(fired, 1);
  timer->start();
  made.reset();
  EXPECT_EQ(clock.pendingCount(), 0) << "a timer outlived its object";
}

TEST(ClockRunning, UnpausedCallbackRunsFromTheEventLoop) {
  Clock clock;
  QEventLoop loop;
  bool ran = false;
  clock.callLater(5, nullptr, [&] {
    ran = true;
    loop.quit();
  });
  loop.exec();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

class Probe : public QObject {
 public:
  Probe(int id, std::vector<int>& gone) : id_(id), gone_(gone) {}
  ~Probe() override { gone_.push_back(id_); }

 private:
  int id_;
  std::vector<int>& gone_;
};

// A composition root's services: each made once, on first use, and destroyed last made first,
// so that what a service took when it was made outlives it.
TEST(MadeOnFirstUse, MakesEachOnceAndDestroysTheLastMadeFirst) {
  std::vector<int> gone;
  Probe* first = nullptr;
  Probe* second = nullptr;
  {
    MadeOnFirstUse made;
    Probe& a = made.once(second, [&] { return std::make_unique<Probe>(2, gone); });
    made.once(first, [&] { return std::make_unique<Probe>(1, gone); });
    EXPECT_EQ(&a, &made.once(second, [&] { return std::make_unique<Probe>(3, gone); }));
    EXPECT_TRUE(gone.empty());
  }
  EXPECT_EQ(gone, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace app
