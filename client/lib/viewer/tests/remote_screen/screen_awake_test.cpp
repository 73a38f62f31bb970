// The display keep-awake request to the runner while a remote screen is shown.
#include <gtest/gtest.h>

#include <vector>

#include "method_channel.h"
#include "screen_awake_service.h"

namespace app {
namespace {

TEST(ScreenAwake, OnlyAChangeReachesTheRunnerAndARefusalIsNotRepeated) {
  MethodChannel channel(QString::fromLatin1(kScreenAwakeChannel));
  std::vector<bool> seen;
  bool refuse = false;
  channel.setHandler(MethodChannel::End::runner, [&](const QString& method, const QVariant& arg,
                                                     MethodChannel::Reply reply) {
    EXPECT_EQ(method, "setEnabled");
    seen.push_back(arg.toBool());
    reply(refuse ? MethodReply::error("screen_awake_failed", "XScreenSaverSuspend failed") : MethodReply::success());
  });
  ScreenAwakeService service(channel);
  service.setEnabled(true);
  service.setEnabled(true);
  EXPECT_EQ(seen, std::vector<bool>{true});
  refuse = true;
  service.setEnabled(false);
  service.setEnabled(false);  // refused once: not asked again until the value changes
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(service.requested(), false);
  channel.setHandler(MethodChannel::End::runner, {});
  service.setEnabled(true);  // no runner: said on the console, recorded all the same
  EXPECT_EQ(service.requested(), true);
}

}  // namespace
}  // namespace app
