// The local-control injector against the recording system input.

#include "input/input_injector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/setup.h"
#include "platform/input/recording.h"

namespace {

namespace pi = platform::input;
using ::testing::ElementsAre;

pi::Input K(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return pi::KeyInput{vk, scan, flags}; }

std::vector<std::string> messages(logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.sink().events()) out.push_back(e.message);
  return out;
}

TEST(InputInjector, MovesAreNormalisedOnTheInjectedScreenAndLoggedEverySixtieth) {
  logging::ScopedCapture cap{"info"};
  auto sys = std::make_shared<pi::RecordingSystemInput>();
  sys->screen = {3840, 1080};
  input::InputInjector::reset_move_counter();
  input::InputInjector inj(sys);
  inj.mouse_move(1920, 540);
  inj.mouse_move(-10, 0);  // nothing is clamped
  for (int i = 0; i < 58; ++i) inj.mouse_move(1, 1);
  inj.mouse_move(3840, 1080);
  auto in = sys->all_inputs();
  ASSERT_EQ(in.size(), 61u);
  EXPECT_EQ(in[0], pi::Input(pi::MouseInput{32767, 32767, 0, 0x8001}));
  EXPECT_LT(std::get<pi::MouseInput>(in[1]).dx, 0);
  EXPECT_EQ(in[60], pi::Input(pi::MouseInput{65535, 65535, 0, 0x8001}));
  EXPECT_THAT(messages(cap),
              ElementsAre("InputInjector initialized with virtual screen: 3840x1080",
                          "Mouse move #0: (1920, 540) -> normalized (32767, 32767), screen 3840x1080",
                          "XTest result: 1 (0 means failure)",
                          "Mouse move #60: (3840, 1080) -> normalized (65535, 65535), screen 3840x1080",
                          "XTest result: 1 (0 means failure)"));
}

TEST(InputInjector, ScreenWithoutSizeFallsBackTo1080p) {
  auto sys = std::make_shared<pi::RecordingSystemInput>();
  sys->screen = {0, -1};
  input::InputInjector inj(sys);
  EXPECT_EQ(inj.screen_width(), 1920);
  EXPECT_EQ(inj.screen_height(), 1080);
}

TEST(InputInjector, HidUsageTable) {
  struct Case {
    std::uint32_t usage;
    std::uint16_t scan;
  };
  for (auto c : {Case{3, 0x5B}, Case{4, 0x1E}, Case{5, 0x30}, Case{29, 0x2C}, Case{30, 0x02}, Case{38, 0x0A},
                 Case{39, 0x0B}, Case{40, 0x1C}, Case{41, 0x01}, Case{42, 0x0E}, Case{43, 0x0F}, Case{44, 0x39}}) {
    EXPECT_EQ(input::scan_of_hid_usage(c.usage), c.scan) << c.usage;
  }
}

TEST(InputInjector, KeysByCode) {
  struct Case {
    std::uint32_t code;
    bool pressed;
    std::vector<pi::Input> want;
  };
  const std::vector<Case> cases = {
      {0x70004, true, {K(0, 0x1E, 0x8)}},
      {0x70000 + 3, true, {K(0, 0x5B, 0x8)}},
      {0x70000 + 0x2D, true, {K(0, 0x2D, 0x8)}},  // outside the table: its low 16 bits
      {0xE04B, false, {K(0, 0x4B, 0x8 | 0x1 | 0x2)}},
      {0x36, true, {K(0xA1, 0x36, 0)}},
      {0x72, false, {}},
      {0x72, true, {K(0x15, 0xF2, 0), K(0x15, 0xF2, 0x2)}},
      {0x71, true, {K(0x19, 0xF1, 0), K(0x19, 0xF1, 0x2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    auto sys = std::make_shared<pi::RecordingSystemInput>();
    input::InputInjector inj(sys);
    inj.key(c.code, c.pressed);
    EXPECT_EQ(sys->all_inputs(), c.want);
  }
}

TEST(InputInjector, ButtonsScrollTextAndTheImeWarning) {
  logging::ScopedCapture cap{"warn"};
  auto sys = std::make_shared<pi::RecordingSystemInput>();
  input::InputInjector inj(sys);
  inj.mouse_button(9, true);
  EXPECT_TRUE(sys->calls.empty());
  inj.mouse_button(4, true);
  inj.scroll(0, -100);
  inj.text("\xC3\xA9");
  EXPECT_THAT(sys->all_inputs(), ElementsAre(pi::Input(pi::MouseInput{0, 0, 2, 0x80}),
                                             pi::Input(pi::MouseInput{0, 0, 120, 0x800}), K(0, 0xE9, 4), K(0, 0xE9, 6)));
  sys->inserted_script = {0};
  inj.key(0x72, true);
  EXPECT_THAT(messages(cap), ElementsAre("IME key atomic XTest inserted 0/2 events (scan=0x00f2)"));
}

// The control port answers Pong whatever the injection did: what failed is counted and logged.
TEST(InputInjector, FailuresAreCountedAndLoggedPaced) {
  logging::ScopedCapture cap{"warn"};
  auto sys = std::make_shared<pi::RecordingSystemInput>();
  sys->error = "display connection lost";
  input::InputInjector inj(sys);
  input::InputInjector::reset_failure_count();
  sys->inserted_script = std::vector<std::uint32_t>(3, 0);
  inj.mouse_move(1, 1);
  inj.key(0x1E, true);
  inj.text("a");
  inj.key(0x1E, false);  // injected
  EXPECT_EQ(input::InputInjector::failure_count(), 3u);
  // The first of each hundred is logged, with its cause.
  EXPECT_THAT(messages(cap), ElementsAre("Legacy mouse move injection failed (failure #0): display connection lost"));
}

}  // namespace
