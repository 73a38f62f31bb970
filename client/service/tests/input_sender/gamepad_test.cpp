// Virtual pads against the recording bus: plug-in on demand, reports, replacement, the axis
// scaling, the missing-bus rule; and real uinput pads where /dev/uinput is writable.

#include "virtual_gamepad/virtual_gamepad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "logging/setup.h"
#include "platform/input/recording.h"

namespace {

namespace pi = platform::input;
using virtual_gamepad::Gamepads;

struct PadRig {
  std::shared_ptr<pi::PadLog> log = std::make_shared<pi::PadLog>();
  Gamepads pads{[log = log]() -> base::Result<std::shared_ptr<pi::PadBus>> {
    return std::shared_ptr<pi::PadBus>(std::make_shared<pi::RecordingPadBus>(log));
  }};
};

TEST(VirtualGamepad, AxisScaling) {
  struct Case {
    std::uint32_t axis;
    float value;
    std::int32_t want;
  };
  for (auto c : {Case{1, 0.5f, 16383}, Case{1, -1.0f, -32767}, Case{1, 3.0f, 32767}, Case{0, -7.0f, -32767},
                 Case{4, -0.5f, 0}, Case{4, 0.5f, 127}, Case{5, 1.5f, 255}}) {
    EXPECT_EQ(virtual_gamepad::scale_axis(c.axis, c.value), c.want) << c.axis << " " << c.value;
  }
}

TEST(VirtualGamepad, FirstButtonPlugsInThenReportsOnlyItsBit) {
  PadRig r;
  ASSERT_TRUE(r.pads.button(7, 0, true));
  std::vector<std::string> ops;
  for (const auto& e : r.log->entries) ops.push_back(e.op);
  EXPECT_THAT(ops, ::testing::ElementsAre("create", "plug_in", "wait_ready", "submit"));
  EXPECT_EQ(r.log->of("submit").back().report.buttons, 0x1000);
  ASSERT_TRUE(r.pads.button(7, 14, true));
  EXPECT_EQ(r.log->of("submit").back().report.buttons, 0x1400);
  ASSERT_TRUE(r.pads.button(7, 0, false));
  EXPECT_EQ(r.log->of("submit").back().report.buttons, 0x0400);
  // Index 15 has no bit: the report goes out unchanged.
  ASSERT_TRUE(r.pads.button(7, 15, true));
  EXPECT_EQ(r.log->of("submit").back().report.buttons, 0x0400);
  EXPECT_EQ(r.log->created, 1);
}

TEST(VirtualGamepad, AxesFillTheReportAndNanPlugsNothing) {
  PadRig r;
  EXPECT_EQ(r.pads.axis(3, 1, std::numeric_limits<float>::quiet_NaN()).error(), virtual_gamepad::kAxisFailed);
  EXPECT_EQ(r.pads.axis(3, 1, std::numeric_limits<float>::infinity()).error(), virtual_gamepad::kAxisFailed);
  EXPECT_EQ(r.log->created, 0);
  ASSERT_TRUE(r.pads.axis(3, 1, 0.5f));
  ASSERT_TRUE(r.pads.axis(3, 4, 0.5f));
  ASSERT_TRUE(r.pads.axis(3, 2, -1.0f));
  ASSERT_TRUE(r.pads.axis(3, 9, 1.0f));  // unknown axis: unchanged report, still submitted
  auto rep = r.log->of("submit").back().report;
  EXPECT_EQ(rep.left_y, 16383);
  EXPECT_EQ(rep.left_trigger, 127);
  EXPECT_EQ(rep.right_x, -32767);
  EXPECT_EQ(r.log->of("submit").size(), 4u);
}

TEST(VirtualGamepad, SecondConnectReplacesThePadWithAZeroReport) {
  PadRig r;
  ASSERT_TRUE(r.pads.connect(1));
  ASSERT_TRUE(r.pads.button(1, 3, true));
  ASSERT_TRUE(r.pads.connect(1));
  EXPECT_EQ(r.log->created, 2);
  EXPECT_EQ(r.log->of("unplug").size(), 1u);
  EXPECT_EQ(r.log->of("unplug")[0].target, 1);
  EXPECT_EQ(r.pads.size(), 1u);
  EXPECT_EQ(r.pads.report(1), pi::PadReport{});
  ASSERT_TRUE(r.pads.disconnect(1));
  ASSERT_TRUE(r.pads.disconnect(99));  // never plugged in
  EXPECT_EQ(r.pads.size(), 0u);
}

TEST(VirtualGamepad, PlugInAndReadinessFailures) {
  logging::ScopedCapture cap{"debug"};
  PadRig r;
  r.log->fail_plug_in = true;
  EXPECT_EQ(r.pads.connect(2).error(), virtual_gamepad::kConnectFailed);
  r.log->fail_plug_in = false;
  r.log->fail_ready = true;
  EXPECT_EQ(r.pads.button(2, 0, true).error(), virtual_gamepad::kButtonFailed);
  EXPECT_EQ(r.pads.size(), 0u);
  std::vector<std::string> lines;
  for (const auto& e : cap.sink().events()) lines.push_back(e.message);
  EXPECT_THAT(lines, ::testing::ElementsAre("Failed to plug in virtual gamepad 2: bus refused the pad",
                                            "Virtual gamepad 2 did not become ready: pad not ready"));
  r.log->fail_ready = false;
  r.log->fail_submit = true;
  EXPECT_EQ(r.pads.axis(2, 0, 0.1f).error(), virtual_gamepad::kAxisFailed);
}

TEST(VirtualGamepad, WithoutABusTheFirstUseWarnsOnceAndPadOperationsFail) {
  logging::ScopedCapture cap{"debug"};
  int tries = 0;
  Gamepads pads([&]() -> base::Result<std::shared_ptr<pi::PadBus>> {
    ++tries;
    return base::Err("/dev/uinput: No such file or directory");
  });
  // Before any bus use, the map was never set up: these succeed without trying the bus.
  EXPECT_TRUE(pads.disconnect(1));
  EXPECT_TRUE(pads.release_all());
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(pads.button(1, 0, true).error(), virtual_gamepad::kButtonFailed);
  EXPECT_EQ(pads.axis(1, 0, 0.5f).error(), virtual_gamepad::kAxisFailed);
  EXPECT_EQ(pads.connect(1).error(), virtual_gamepad::kConnectFailed);
  EXPECT_TRUE(pads.disconnect(1));
  EXPECT_TRUE(pads.release_all());
  EXPECT_EQ(tries, 1);
  std::vector<std::string> lines;
  for (const auto& e : cap.sink().events()) lines.push_back(e.message);
  EXPECT_THAT(lines, ::testing::ElementsAre("Failed to connect to uinput pad bus: /dev/uinput: No such file or directory"));
}

TEST(VirtualGamepad, RealUinputPads) {
  if (::access("/dev/uinput", W_OK) != 0) {
    // The stand-in rule (WARN once, then failures) is covered above with the same bus error.
    GTEST_SKIP() << "/dev/uinput is not writable on this machine: real pads not tested";
  }
  auto bus = pi::connect_uinput_pad_bus();
  ASSERT_TRUE(bus) << bus.error();
  Gamepads pads([&]() -> base::Result<std::shared_ptr<pi::PadBus>> { return *bus; });
  ASSERT_TRUE(pads.connect(1));
  ASSERT_TRUE(pads.axis(1, 0, 0.5f));
  ASSERT_TRUE(pads.button(1, 0, true));
  ASSERT_TRUE(pads.connect(1));
  EXPECT_EQ(pads.size(), 1u);
  ASSERT_TRUE(pads.release_all());
}

}  // namespace
