// Direct-mode injection against the recording backends: which path each input takes and the
// exact inputs, with the driver absent, present, or refusing.

#include "input_sender/direct_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "input_sender/input_sender.h"
#include "logging/setup.h"
#include "platform/input/recording.h"

namespace {

namespace pi = platform::input;
using input_sender::DirectInput;
using ::testing::ElementsAre;

struct Rig {
  explicit Rig(bool with_driver) {
    if (with_driver) driver = std::make_shared<pi::RecordingKernelDriver>();
    input = std::make_unique<DirectInput>(system, driver);
  }
  std::shared_ptr<pi::RecordingSystemInput> system = std::make_shared<pi::RecordingSystemInput>();
  std::shared_ptr<pi::RecordingKernelDriver> driver;
  std::unique_ptr<DirectInput> input;
};

pi::Input M(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::MouseInput{dx, dy, data, flags};
}
pi::Input K(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return pi::KeyInput{vk, scan, flags}; }

TEST(DirectInput, MouseMoveTakesTheDriverUnlessItRefuses) {
  Rig none(false);
  ASSERT_TRUE(none.input->mouse_move(100, 200));
  EXPECT_THAT(none.system->all_inputs(), ElementsAre(M(100, 200, 0, 0x8001)));

  Rig drv(true);
  ASSERT_TRUE(drv.input->mouse_move(100, 200));
  ASSERT_EQ(drv.driver->mouse.size(), 1u);
  EXPECT_EQ(drv.driver->mouse[0].first, 11);
  EXPECT_EQ(drv.driver->mouse[0].second, (pi::MouseStroke{0, 1, 0, 100, 200, 0}));
  EXPECT_TRUE(drv.system->calls.empty());

  Rig refused(true);
  refused.driver->accepted = 0;
  ASSERT_TRUE(refused.input->mouse_move(100, 200));
  EXPECT_EQ(refused.driver->mouse.size(), 1u);
  EXPECT_THAT(refused.system->all_inputs(), ElementsAre(M(100, 200, 0, 0x8001)));
}

TEST(DirectInput, MouseButtons) {
  Rig drv(true);
  ASSERT_TRUE(drv.input->mouse_button(1, false));
  EXPECT_EQ(drv.driver->mouse.at(0).second.state, pi::kStrokeRightUp);
  // The extra buttons never go to the driver.
  ASSERT_TRUE(drv.input->mouse_button(3, true));
  ASSERT_TRUE(drv.input->mouse_button(4, false));
  EXPECT_EQ(drv.driver->mouse.size(), 1u);
  EXPECT_THAT(drv.system->all_inputs(), ElementsAre(M(0, 0, 1, 0x0080), M(0, 0, 2, 0x0100)));

  EXPECT_EQ(drv.input->mouse_button(7, true).error(), "Unsupported mouse button: 7");
  EXPECT_EQ(drv.driver->mouse.size(), 1u);
  EXPECT_EQ(drv.system->calls.size(), 2u);

  Rig none(false);
  none.system->inserted_script = {0};
  none.system->error = "BadValue";
  EXPECT_EQ(none.input->mouse_button(0, true).error(), "Mouse button XTest failed: BadValue");
}

TEST(DirectInput, ScrollGoesVerticalFirstAndNeverToTheDriver) {
  Rig drv(true);
  ASSERT_TRUE(drv.input->scroll(0, 0));
  EXPECT_TRUE(drv.system->calls.empty());
  ASSERT_TRUE(drv.input->scroll(50, 100));
  EXPECT_THAT(drv.system->all_inputs(),
              ElementsAre(M(0, 0, static_cast<std::uint32_t>(-120), 0x0800), M(0, 0, 60, 0x1000)));
  EXPECT_TRUE(drv.driver->mouse.empty());
}

TEST(DirectInput, KeysByKind) {
  struct Case {
    std::uint32_t code;
    bool pressed;
    bool driver;
    std::vector<pi::Input> system;
    std::size_t driver_strokes;
  };
  const std::vector<Case> cases = {
      {0xE048, true, true, {K(0, 0x48, 0x9)}, 0},
      {0xE048, false, true, {K(0, 0x48, 0xB)}, 0},
      {0x36, true, false, {K(0xA1, 0x36, 0)}, 0},
      {0xE036, false, true, {K(0xA1, 0x36, 0x2)}, 0},
      {0x3A, true, true, {K(0x14, 0x3A, 0)}, 0},  // Caps Lock by its key even with the driver
      {0x45, false, true, {K(0x90, 0x45, 0x2)}, 0},
      {0x1E, true, false, {K(0, 0x1E, 0x8)}, 0},
      {0x1E, false, false, {K(0, 0x1E, 0xA)}, 0},
      {0x1E, true, true, {}, 1},
      {0x72, false, true, {}, 0},
      {0x72, true, true, {K(0x15, 0xF2, 0), K(0x15, 0xF2, 0x2)}, 0},
      {0x71, true, false, {K(0x19, 0xF1, 0), K(0x19, 0xF1, 0x2)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " pressed=" << c.pressed << " driver=" << c.driver);
    Rig r(c.driver);
    ASSERT_TRUE(r.input->key(c.code, c.pressed));
    EXPECT_EQ(r.system->all_inputs(), c.system);
    if (r.driver) {
      EXPECT_EQ(r.driver->keys.size(), c.driver_strokes);
    }
  }
  // The Korean pair goes out in one call.
  Rig r(false);
  ASSERT_TRUE(r.input->key(0x72, true));
  EXPECT_EQ(r.system->calls.size(), 1u);

  Rig refused(true);
  refused.driver->accepted = 0;
  ASSERT_TRUE(refused.input->key(0x1E, false));
  EXPECT_EQ(refused.driver->keys.at(0).second, (pi::KeyStroke{0x1E, 1, 0}));
  EXPECT_EQ(refused.system->all_inputs(), std::vector<pi::Input>{K(0, 0x1E, 0xA)});

  Rig failing(false);
  failing.system->inserted_script = {0, 0};
  EXPECT_EQ(failing.input->key(0x3A, true).error(), "Lock key XTest failed: injection refused");
  EXPECT_EQ(failing.input->key(0x10, true).error(), "Key XTest failed: injection refused");
}

TEST(DirectInput, ImeTapFallbacks) {
  // One of the pair inserted: the key-up alone, then the outside-the-batch key event.
  Rig half(false);
  half.system->inserted_script = {1, 0};
  ASSERT_TRUE(half.input->key(0x72, true));
  ASSERT_EQ(half.system->calls.size(), 3u);
  EXPECT_EQ(half.system->calls[1].inputs, std::vector<pi::Input>{K(0x15, 0xF2, 0x2)});
  EXPECT_TRUE(half.system->calls[2].key_event);
  EXPECT_EQ(half.system->calls[2].inputs, std::vector<pi::Input>{K(0x15, 0xF2, 0x2)});

  // None inserted and no focus window: the failure names the count and the kept error.
  Rig none(false);
  none.system->inserted_script = {0};
  none.system->error = "display gone";
  EXPECT_EQ(none.input->key(0x71, true).error(), "IME key atomic tap failed after XTest inserted 0/2 events: display gone");

  // None inserted with a focus window: key messages, the up posted even when the down fails.
  Rig posted(false);
  posted.system->inserted_script = {0};
  posted.system->window = 42;
  ASSERT_TRUE(posted.input->key(0x72, true));
  ASSERT_EQ(posted.system->posts.size(), 2u);
  EXPECT_EQ(posted.system->posts[0].lparam, 0x00F20001u);
  EXPECT_EQ(posted.system->posts[1].lparam, 0x00F20000u + 0xC0000001u);
  Rig down_fails(false);
  down_fails.system->inserted_script = {0};
  down_fails.system->window = 42;
  down_fails.system->post_script = {false, true};
  EXPECT_FALSE(down_fails.input->key(0x72, true));
  EXPECT_EQ(down_fails.system->posts.size(), 2u);
}

TEST(DirectInput, TextGoesOutAsUnicodePairsPerUnit) {
  Rig r(true);
  ASSERT_TRUE(r.input->text("a\xF0\x9F\x98\x80"));
  EXPECT_THAT(r.system->all_inputs(), ElementsAre(K(0, 0x61, 4), K(0, 0x61, 6), K(0, 0xD83D, 4), K(0, 0xD83D, 6),
                                                  K(0, 0xDE00, 4), K(0, 0xDE00, 6)));
  EXPECT_EQ(r.system->calls.size(), 3u);
}

TEST(DirectInput, LockSyncTogglesOnlyTheLocksThatDiffer) {
  logging::ScopedCapture cap{"debug"};
  Rig r(false);
  ASSERT_TRUE(r.input->sync_lock_keys(7, 0));
  EXPECT_EQ(r.system->lock_reads, 0);

  r.system->locks = 1;  // Num on
  ASSERT_TRUE(r.input->sync_lock_keys(1, 1));
  EXPECT_TRUE(r.system->calls.empty());
  EXPECT_TRUE(cap.sink().events().empty());

  // Want Num off, Caps on, Scroll as is (mask clear).
  ASSERT_TRUE(r.input->sync_lock_keys(2, 3));
  EXPECT_THAT(r.system->all_inputs(), ElementsAre(K(0x90, 0x45, 0), K(0x90, 0x45, 2), K(0x14, 0x3A, 0), K(0x14, 0x3A, 2)));
  std::vector<std::string> lines;
  for (const auto& e : cap.sink().events()) lines.push_back(e.message);
  EXPECT_THAT(lines, ElementsAre("Lock key sync: toggling vk=0x90 to off", "Lock key sync: toggling vk=0x14 to on"));

  Rig failing(false);
  failing.system->inserted_script = {1, 2, 0};
  failing.system->error = "BadAccess";
  EXPECT_EQ(failing.input->sync_lock_keys(7, 7).error(), "Lock key injection failed for [144, 145]: BadAccess");
}

TEST(DirectSender, SocketOperationsAreRefusedAndScreenSizeIsAHint) {
  logging::ScopedCapture cap{"debug"};
  auto system = std::make_shared<pi::RecordingSystemInput>();
  auto s = input_sender::InputSender::new_direct(nullptr, nullptr, nullptr,
                                                  {std::make_shared<DirectInput>(system, nullptr), nullptr});
  EXPECT_EQ(s.connect(4).error(), "connect() called on Direct-mode InputSender");
  EXPECT_EQ(s.send_pipe_event(input_helper::InputEventRecord::force_idr()).error(),
            "send_pipe_event called on Direct InputSender");
  EXPECT_TRUE(s.send_screen_size(1280, 720));
  EXPECT_TRUE(s.send_quality(1000, 30));  // no controls: nothing
  EXPECT_TRUE(system->calls.empty());
  std::vector<std::string> lines;
  for (const auto& e : cap.sink().events()) lines.push_back(e.message);
  EXPECT_THAT(lines, ElementsAre("[InputSender] Direct mode: uinput unavailable, using XTest",
                                 "Direct mode: screen size hint 1280x720 (capture uses native res)"));
  ASSERT_TRUE(s.send_mouse_move_absolute(5, 6));
  EXPECT_EQ(system->all_inputs(), std::vector<pi::Input>{M(5, 6, 0, 0x8001)});
}

}  // namespace
