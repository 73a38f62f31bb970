#include "session_reconnect.h"

#include <gtest/gtest.h>

#include "clock.h"

namespace app {
namespace {

class SessionReconnectTest : public ::testing::Test {
 protected:
  Clock clock;
  void SetUp() override { clock.pause(); }
  void TearDown() override { clock.resume(); }
  QObject context;
};

TEST_F(SessionReconnectTest, AttemptsAreCountedToTheLimitAndFinishOrAbandonLeaveWhatTheySay) {
  SessionReconnect r(clock, &context, 2);
  EXPECT_FALSE(r.deviceId());
  r.setTarget("device", "1234");
  EXPECT_EQ(r.deviceId(), QString("device"));
  EXPECT_EQ(r.pin(), "1234");

  r.begin();
  EXPECT_TRUE(r.running());
  EXPECT_EQ(r.nextAttempt(), 1);
  EXPECT_EQ(r.nextAttempt(), 2);
  EXPECT_FALSE(r.nextAttempt());  // the third is past the limit
  r.abandon();
  EXPECT_FALSE(r.running());
  EXPECT_EQ(r.attempts(), 3);  // abandoning keeps the count
  r.begin();
  EXPECT_EQ(r.attempts(), 0);
  EXPECT_EQ(r.nextAttempt(), 1);
  r.finish();
  EXPECT_FALSE(r.running());
  EXPECT_EQ(r.attempts(), 0);

  r.forgetTarget();
  EXPECT_FALSE(r.deviceId());
  EXPECT_EQ(r.pin(), "1234");  // the pin stays for the next target
}

TEST_F(SessionReconnectTest, ATimerFiresOnceReplacesTheOneBeforeAndFinishOrTheEndCancelIt) {
  int first = 0, second = 0;
  {
    SessionReconnect r(clock, &context, 6);
    r.arm(100, [&] { ++first; });
    r.arm(300, [&] { ++second; });  // in place of the first
    clock.advance(200);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(r.timerArmed());
    clock.advance(100);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(r.timerArmed());  // cleared before it fires
    clock.advance(1000);
    EXPECT_EQ(second, 1);

    r.arm(0, [&] { ++first; });
    r.finish();
    EXPECT_FALSE(r.timerArmed());
    clock.advance(10);
    EXPECT_EQ(first, 0);

    r.arm(50, [&] { ++first; });
  }
  clock.advance(100);  // gone with its part
  EXPECT_EQ(first, 0);
}

}  // namespace
}  // namespace app
