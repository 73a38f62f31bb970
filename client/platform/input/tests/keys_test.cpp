// The one key and pointer translation: what each kind of key becomes under each injector's rule,
// the Korean tap's recovery, and the absolute scale at its edges.

#include <gtest/gtest.h>

#include <vector>

#include "platform/input/keymap.h"
#include "platform/input/keys.h"

namespace {

namespace pi = platform::input;

pi::KeyInput K(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return {vk, scan, flags}; }

std::vector<pi::KeyInput> keys(const pi::KeyActions& a) {
  std::vector<pi::KeyInput> out;
  for (std::size_t i = 0; i < a.count; ++i) out.push_back(a.key(i));
  return out;
}

TEST(KeyActions, EachKindOfKeyUnderEachRule) {
  const pi::KeyRule direct{};  // lock keys and right Shift by virtual key
  const pi::KeyRule helper{.right_alt_by_vk = true};
  const pi::KeyRule scan_only{.lock_keys_by_vk = false, .right_shift_by_vk = false};
  struct Case {
    std::uint32_t code;
    bool pressed;
    pi::KeyRule rule;
    std::vector<pi::KeyInput> want;
  };
  const Case cases[] = {
      {0x72, true, direct, {K(0x15, 0xF2, 0), K(0x15, 0xF2, pi::kKeyUp)}},  // Hangul: the whole tap
      {0x72, false, direct, {}},                                            // its release: nothing
      {0x71, true, scan_only, {K(0x19, 0xF1, 0), K(0x19, 0xF1, pi::kKeyUp)}},
      {0xE072, true, direct, {K(0x15, 0xF2, 0), K(0x15, 0xF2, pi::kKeyUp)}},  // with the prefix too
      {0x36, true, direct, {K(0xA1, 0x36, 0)}},
      {0xE036, false, direct, {K(0xA1, 0x36, pi::kKeyUp)}},
      {0x36, true, scan_only, {K(0, 0x36, pi::kKeyScanCode)}},
      {0xE038, true, helper, {K(0xA5, 0x38, pi::kKeyExtended)}},
      {0xE038, true, direct, {K(0, 0x38, pi::kKeyScanCode | pi::kKeyExtended)}},
      {0x3A, true, direct, {K(0x14, 0x3A, 0)}},
      {0x45, false, direct, {K(0x90, 0x45, pi::kKeyUp)}},
      {0x46, true, scan_only, {K(0, 0x46, pi::kKeyScanCode)}},
      {0xE048, false, direct, {K(0, 0x48, pi::kKeyScanCode | pi::kKeyExtended | pi::kKeyUp)}},
      {0x1E, true, direct, {K(0, 0x1E, pi::kKeyScanCode)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys(pi::key_actions(pi::key_of_code(c.code), c.pressed, c.rule)), c.want) << std::hex << c.code;
}

TEST(KeyActions, CodesOfTheViewerTheRecordAndTheUsagePage) {
  EXPECT_EQ(pi::key_of_code(0xE04B), (pi::Key{0x4B, true}));
  EXPECT_EQ(pi::key_of_code(0x1E), (pi::Key{0x1E, false}));
  EXPECT_EQ(pi::key_of_record(0x1004B), (pi::Key{0x4B, true}));
  EXPECT_EQ(pi::record_code({0x48, true}), 0x10048u);
  EXPECT_EQ(pi::scan_of_usage(0x04), 0x1E);  // a
  EXPECT_EQ(pi::scan_of_usage(0x1E), 0x02);  // 1
  EXPECT_EQ(pi::scan_of_usage(0x2C), 0x39);  // Space
  EXPECT_EQ(pi::scan_of_usage(0x2D), std::nullopt);
  EXPECT_EQ(pi::scan_of_usage(0x03), std::nullopt);
  EXPECT_EQ(pi::korean_code_of_vk(0xA5), 0x72u);
  EXPECT_EQ(pi::korean_code_of_vk(0xA3), 0x71u);
  EXPECT_EQ(pi::korean_code_of_vk(0x41), std::nullopt);
}

TEST(KeyTap, ACutTapIsCompletedWithItsReleaseThenTheSingleKeyCall) {
  auto hangul = pi::key_actions({0x72, false}, true);
  struct Case {
    std::vector<std::uint32_t> answers;  // of the successive send calls
    bool single_available;
    std::uint32_t inserted;
    bool completed;
    int singles;
  };
  const Case cases[] = {
      {{2}, true, 2, true, 0},       // whole
      {{1, 1}, true, 1, true, 0},    // the release alone
      {{1, 0}, true, 1, true, 1},    // then the single-key call
      {{1, 0}, false, 1, false, 1},  // none to be had
      {{0}, true, 0, false, 0},      // nothing went in: the caller's fallback
  };
  for (const auto& c : cases) {
    std::size_t call = 0;
    int singles = 0;
    auto r = pi::tap(
        hangul, [&](std::span<const pi::Input>) { return c.answers.at(call++); },
        [&](const pi::KeyInput& k) {
          ++singles;
          EXPECT_EQ(k, K(0x15, 0xF2, pi::kKeyUp));
          return c.single_available;
        });
    EXPECT_EQ(r.inserted, c.inserted);
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(singles, c.singles);
    EXPECT_EQ(call, c.answers.size());
  }
}

TEST(Pointer, AbsoluteScaleAtItsEdges) {
  EXPECT_EQ(pi::absolute_of_pixel(960, 1920), 32768);
  EXPECT_EQ(pi::absolute_of_pixel(960, 1920, pi::kAbsoluteMax), 32767);
  EXPECT_EQ(pi::absolute_of_pixel(1919, 1920, pi::kAbsoluteMax), 65500);
  EXPECT_EQ(pi::absolute_of_pixel(-10, 1920), -341);  // outside stays outside, truncated toward zero
  EXPECT_EQ(pi::absolute_of_pixel(100, 1, pi::kAbsoluteMax), 6553500);
  EXPECT_EQ(pi::absolute_of_pixel(5, 0), 0);
  EXPECT_EQ(pi::pixel_of_absolute(32768, 1920), 960);
  EXPECT_EQ(pi::pixel_of_absolute(70000, 1080), 1079);
  EXPECT_EQ(pi::pixel_of_absolute(-5, 1080), 0);
  for (std::int32_t px : {0, 1, 639, 1079, 1918, 1919})
    EXPECT_EQ(pi::pixel_of_absolute(pi::absolute_landing_on(px, 1920), 1920), px) << px;
  EXPECT_EQ(pi::picture_side(1280, 640, 1920), 1280);
  EXPECT_EQ(pi::picture_side(0, 640, 1920), 640);
  EXPECT_EQ(pi::picture_side(0, 0, 1920), 1920);
  EXPECT_EQ(pi::picture_side(0, std::nullopt, 1080), 1080);
  EXPECT_EQ(pi::button_input(3, true), (pi::MouseInput{0, 0, 1, pi::kMouseXDown}));
  EXPECT_EQ(pi::button_input(1, false), (pi::MouseInput{0, 0, 0, pi::kMouseRightUp}));
  EXPECT_EQ(pi::button_input(5, true), std::nullopt);
}

}  // namespace

namespace {

// X key codes as Xvfb's evdev keymap has them, read back as the set-1 key and virtual key.
TEST(KeyOfXKeycode, GivesTheSetOneKeyAndItsVirtualKey) {
  struct Row {
    std::uint32_t keycode;
    pi::Key key;
    std::uint16_t vk;
  };
  const Row rows[] = {
      {38, {0x1E, false}, 0x41},   // a
      {9, {0x01, false}, 0x1B},    // Escape
      {66, {0x3A, false}, 0x14},   // Caps Lock
      {77, {0x45, false}, 0x90},   // Num Lock
      {62, {0x36, false}, 0xA1},   // right Shift: its plain code
      {114, {0x4D, true}, 0x27},   // Right
      {105, {0x1D, true}, 0xA3},   // right Control
      {108, {0x38, true}, 0xA5},   // right Alt
      {104, {0x1C, true}, 0x0D},   // keypad Enter
      {133, {0x5B, true}, 0x5B},   // left Super
      {130, {0x72, false}, 0x15},  // Hangul
      {131, {0x71, false}, 0x19},  // Hanja
      {79, {0x47, false}, 0x67},   // keypad 7 with Num Lock
  };
  for (const auto& r : rows) {
    auto key = pi::key_of_x_keycode(r.keycode);
    ASSERT_TRUE(key.has_value()) << r.keycode;
    EXPECT_EQ(*key, r.key) << r.keycode;
    EXPECT_EQ(pi::vk_of_key(*key), r.vk) << r.keycode;
    EXPECT_EQ(pi::x_keycode_of_scan(key->scan, key->extended), r.keycode) << r.keycode;
  }
  EXPECT_EQ(pi::vk_of_key({0x47, false}, false), 0x24);  // keypad 7 without Num Lock: Home
  EXPECT_FALSE(pi::key_of_x_keycode(0).has_value());
  EXPECT_FALSE(pi::key_of_x_keycode(7).has_value());
  EXPECT_FALSE(pi::key_of_x_keycode(300).has_value());
}

}  // namespace
