// Input records: the gamepad decoder's byte table, the validation and error texts of every
// input type, what each reaches the sender as, and the relative move's arithmetic.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "gamestream_host/gamepad_input.h"
#include "gamestream_host/input_packets.h"
#include "gamestream_host/input_registry.h"
#include "logging/setup.h"
#include "packets.h"
#include "platform/input/display_modes.h"
#include "platform/input/recording.h"
#include "recording_sender.h"

namespace {

using namespace gamestream_host;
using namespace gs_test;
using ::testing::ElementsAre;

std::string describe(const base::Result<GamepadEvent>& r) {
  if (!r) return r.error();
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GamepadConnect>)
          return fmt::format("connect {}", e.pad);
        else if constexpr (std::is_same_v<E, GamepadDisconnect>)
          return fmt::format("disconnect {}", e.pad);
        else if constexpr (std::is_same_v<E, GamepadButton>)
          return fmt::format("button {} {} {}", e.pad, e.button, e.pressed ? "pressed" : "released");
        else
          return fmt::format("axis {} {} {}", e.pad, e.axis, e.value);
      },
      *r);
}

TEST(GamepadInput, ByteTable) {
  struct Case {
    Bytes body;
    std::string want;
  };
  auto longer = [](Bytes b) { return b.push_back(0), b; };
  const Case cases[] = {
      {input(16, {0}), "Gamepad packet is truncated"},  // 7 bytes, whatever the subtype
      {input(16, {3}), "Gamepad packet is truncated"},
      {input(16, {9, 0}), "Unknown Gamepad packet subtype"},  // 8 bytes: the subtype, not the length
      {input(16, {4, 0, 0, 0}), "Unknown Gamepad packet subtype"},
      {input(16, {0, 2}), "connect 2"},
      {input(16, {0, 2, 0}), "Gamepad connect packet has invalid length"},
      {input(16, {1, 3}), "disconnect 3"},
      {input(16, {1, 3, 0}), "Gamepad disconnect packet has invalid length"},
      {input(16, {2, 1, 4, 1}), "button 1 4 pressed"},
      {input(16, {2, 1, 4, 0}), "button 1 4 released"},
      {input(16, {2, 1, 4, 2}), "Gamepad button packet is invalid"},
      {input(16, {2, 1, 4}), "Gamepad button packet is invalid"},
      {input(16, {2, 255, 200, 1}), "button 255 200 pressed"},
      {axis(0, 1, 1e30f), fmt::format("axis 0 1 {}", 1e30f)},
      {axis(1, 5, -0.25f), "axis 1 5 -0.25"},
      {axis(0, 1, std::numeric_limits<float>::quiet_NaN()), "Gamepad axis value must be finite"},
      {axis(0, 1, std::numeric_limits<float>::infinity()), "Gamepad axis value must be finite"},
      {axis(0, 1, -std::numeric_limits<float>::infinity()), "Gamepad axis value must be finite"},
      {longer(axis(0, 1, 0.5f)), "Gamepad axis packet has invalid length"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(parse_gamepad_input(c.body)), c.want) << ::testing::PrintToString(c.body);
}

// A sender bound to session 1 of a registry whose pointer is the recording input.
struct Bound {
  RecordingSender rec;
  InputRegistry registry;
  Bound() {
    registry.pointer = rec.system;
    EXPECT_TRUE(register_input_sender(registry, 1, 1, rec.sender));
  }
};

TEST(InputPackets, ErrorTable) {
  Bytes text4096 = text(std::string(4096, 'a'));
  Bytes text4097 = input(7);
  put16(text4097, 4097);
  text4097.insert(text4097.end(), 4097, 'a');
  Bytes text_long_header = input(7);
  put16(text_long_header, 4);
  text_long_header.insert(text_long_header.end(), {'a', 'b', 'c'});
  struct Case {
    Bytes body;
    std::string bound;    // the result when session 1 is bound
    std::string unbound;  // and when no sender is bound
  };
  const std::string none = kNoInputSender;
  const Case cases[] = {
      {control(1, 1), "Input control packet is truncated", "Input control packet is truncated"},
      {input(0), "Unknown GameStream input type", none},
      {input(10, {1, 2, 3, 4}), "Unknown GameStream input type", none},
      {input(255), "Unknown GameStream input type", none},
      // Checked before the registry is consulted.
      {input(2, {0, 2}), "Mouse button state is invalid", "Mouse button state is invalid"},
      {input(2, {0}), "Mouse button packet has invalid length", "Mouse button packet has invalid length"},
      {input(4, {0x1E, 0, 0}), "Keyboard packet has invalid length", "Keyboard packet has invalid length"},
      {input(5, {0x1E, 0, 0, 0, 0}), "Keyboard packet has invalid length", "Keyboard packet has invalid length"},
      {input(9, {0, 8}), "Lock key packet contains unsupported mask bits",
       "Lock key packet contains unsupported mask bits"},
      {input(9, {0}), "Lock key packet has invalid length", "Lock key packet has invalid length"},
      {input(16, {3}), "Gamepad packet is truncated", "Gamepad packet is truncated"},
      // Checked once the sender is found.
      {input(1, {0, 0, 0}), "Mouse move packet has invalid length", none},
      {input(3, {0}), "Mouse scroll packet has invalid length", none},
      {input(6, {0, 0, 0, 0, 0}), "Absolute mouse packet has invalid length", none},
      {input(8, {0, 0, 0}), "Two-axis scroll packet has invalid length", none},
      {input(7, {0}), "Text input packet is truncated", none},
      {text4097, "Text input packet has invalid length", none},
      {text_long_header, "Text input packet has invalid length", none},
      {text("\xC3\x28"), "Text input packet is not valid UTF-8", none},
      {text("\xED\xA0\x80"), "Text input packet is not valid UTF-8", none},  // a surrogate
      {text4096, "", none},
      {text(""), "", none},
      {input(9, {0, 0}), "", none},
  };
  for (const auto& c : cases) {
    Bound b;
    auto st = dispatch_input_packet(c.body, 1, b.registry);
    EXPECT_EQ(st ? std::string() : st.error(), c.bound) << ::testing::PrintToString(c.body);
    if (!c.bound.empty()) {
      EXPECT_TRUE(b.rec.events().empty()) << "nothing is injected for a refused record";
    }
    InputRegistry empty;
    auto st2 = dispatch_input_packet(c.body, 1, empty);
    EXPECT_EQ(st2 ? std::string() : st2.error(), c.unbound) << ::testing::PrintToString(c.body);
    // Another session of a bound registry is refused the same way.
    if (c.unbound == none) {
      EXPECT_EQ(dispatch_input_packet(c.body, 2, b.registry).error(), none);
    }
  }
}

// Every length from 0 to 14 of every input type, the data all zeros (so every other field is
// valid): only the type's own length is taken; any other gets the type's length text.
TEST(InputPackets, EveryLengthOfEveryType) {
  struct Type {
    std::uint8_t type;
    std::size_t length;  // the valid one
    const char* wrong;   // the text for another length of at least 6 bytes
  };
  const Type types[] = {
      {1, 10, "Mouse move packet has invalid length"},  {2, 8, "Mouse button packet has invalid length"},
      {3, 8, "Mouse scroll packet has invalid length"}, {4, 10, "Keyboard packet has invalid length"},
      {5, 10, "Keyboard packet has invalid length"},    {6, 10, "Absolute mouse packet has invalid length"},
      {7, 8, "Text input packet has invalid length"},   {8, 10, "Two-axis scroll packet has invalid length"},
      {9, 8, "Lock key packet has invalid length"},     {16, 8, "Gamepad connect packet has invalid length"},
  };
  for (const auto& t : types) {
    for (std::size_t len = 0; len <= 14; ++len) {
      Bound b;
      Bytes body = input(t.type);
      body.resize(len, 0);
      std::string want = len == t.length ? "" : t.wrong;
      if (len <= 5)
        want = "Input control packet is truncated";
      else if (t.type == 7 && len < 8)
        want = "Text input packet is truncated";
      else if (t.type == 16 && len < 8)
        want = "Gamepad packet is truncated";
      auto st = dispatch_input_packet(body, 1, b.registry);
      EXPECT_EQ(st ? std::string() : st.error(), want) << "type " << int(t.type) << " length " << len;
    }
  }
}

TEST(InputPackets, EachTypeReachesTheSender) {
  logging::ScopedCapture cap("trace");
  Bound b;
  b.rec.system->cursor = pi::Point{100, 100};
  auto dispatch = [&](const Bytes& body) {
    auto st = dispatch_input_packet(body, 1, b.registry);
    EXPECT_TRUE(st) << st.error();
  };
  dispatch(words(1, static_cast<std::uint16_t>(-200), 5));  // relative
  dispatch(words(6, 32768, 65535));                         // absolute
  dispatch(input(2, {1, 1}));
  dispatch(input(2, {1, 0}));
  dispatch(input(3, {100, 0}));                            // vertical: dy 100
  dispatch(words(8, static_cast<std::uint16_t>(-50), 0));  // two-axis: dx -50
  dispatch(key(true, 0x1E));
  dispatch(key(false, 0x1E));
  dispatch(key(true, 0xE048));
  dispatch(text("h\xC3\xA9"));
  for (const auto& line : cap.short_lines()) {
    EXPECT_EQ(line.find("h\xC3\xA9"), std::string::npos) << "typed text in a log line: " << line;
    EXPECT_EQ(line.find("0x1E"), std::string::npos) << "a key code in a log line: " << line;
    EXPECT_EQ(line.find("0xE048"), std::string::npos) << "a key code in a log line: " << line;
  }
  b.rec.system->locks = 0;
  dispatch(input(9, {2, 2}));  // Caps on
  EXPECT_THAT(b.rec.events(), ElementsAre("move 0 6377", "move 32768 65535", "button flags 0x8 down",
                                          "button flags 0x10 up", "wheel -120", "hwheel -60", "key 0x1E down",
                                          "key 0x1E up", "key 0x48 ext down", "text U+0068 down", "text U+0068 up",
                                          "text U+00E9 down", "text U+00E9 up", "key 0x3A down", "key 0x3A up"));

  dispatch(input(16, {0, 1}));
  dispatch(input(16, {2, 1, 0, 1}));
  dispatch(axis(1, 0, 0.5f));
  dispatch(input(16, {1, 1}));
  EXPECT_THAT(b.rec.pad_ops(),
              ElementsAre("1 create", "1 plug_in", "1 wait_ready", "1 submit", "1 submit", "1 unplug", "1 release"));
}

// The one writer of the records, which the client sends with, lays out the bytes the host's
// reader takes above, record for record; each then reaches the sender.
TEST(InputPackets, TheSharedWriterLaysOutWhatTheHostReads) {
  namespace in = crypto::gamestream::input;
  const std::string cut = std::string(4095, 'x') + "\xe2\x82\xac";  // the euro sign would cross 4096
  const std::vector<std::pair<crypto::gamestream::InputRecord, Bytes>> cases = {
      {in::MouseMove{-200, 5}, words(1, static_cast<std::uint16_t>(-200), 5)},
      {in::MouseAbsolute{32768, 65535}, words(6, 32768, 65535)},
      {in::MouseButton{1, true}, input(2, {1, 1})},
      {in::MouseButton{1, false}, input(2, {1, 0})},
      {in::Scroll{100}, input(3, {100, 0})},
      {in::Scroll2{-50, 0}, words(8, static_cast<std::uint16_t>(-50), 0)},
      {in::Key{true, 0x1E, 0}, key(true, 0x1E)},
      {in::Key{false, 0xE048, 0}, key(false, 0xE048)},
      {in::Text{"h\xC3\xA9"}, text("h\xC3\xA9")},
      {in::Text{cut}, text(std::string_view(cut).substr(0, 4095))},
      {in::LockKeys{2, 2}, input(9, {2, 2})},
      {in::GamepadConnect{1}, input(16, {0, 1})},
      {in::GamepadButton{1, 0, true}, input(16, {2, 1, 0, 1})},
      {in::GamepadAxis{1, 0, 0.5f}, axis(1, 0, 0.5f)},
      {in::GamepadDisconnect{1}, input(16, {1, 1})},
  };
  Bound b;
  b.rec.system->cursor = pi::Point{100, 100};
  b.rec.system->locks = 0;
  for (const auto& [record, host_form] : cases) {
    Bytes body = control(1, 1);
    const auto written = crypto::gamestream::input_record(record);
    body.insert(body.end(), written.begin(), written.end());
    EXPECT_EQ(body, host_form) << ::testing::PrintToString(host_form);
    auto st = dispatch_input_packet(body, 1, b.registry);
    EXPECT_TRUE(st) << st.error();
  }
  EXPECT_THAT(b.rec.pad_ops(),
              ElementsAre("1 create", "1 plug_in", "1 wait_ready", "1 submit", "1 submit", "1 unplug", "1 release"));
}

TEST(InputPackets, RelativeMoveArithmetic) {
  pi::RecordingSystemInput sys;
  struct Case {
    pi::Point cursor, screen;
    std::int32_t dx, dy;
    std::uint32_t x, y;
  };
  const Case cases[] = {
      {{100, 100}, {1920, 1080}, -200, 5, 0, 6377},
      {{1900, 1000}, {1920, 1080}, 500, 500, 65535, 65535},
      {{0, 0}, {1, 1080}, 10, 1079, 0, 65535},
      {{0x7FFFFFF0, 5}, {1920, 1080}, 0x7FFFFFF0, 0, 65535, 5 * 65535 / 1079},
  };
  for (const auto& c : cases) {
    sys.cursor = c.cursor;
    sys.screen = c.screen;
    auto at = move_mouse_relative(sys, c.dx, c.dy);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, c.x);
    EXPECT_EQ(at->y, c.y);
  }
  sys.cursor.reset();
  EXPECT_EQ(move_mouse_relative(sys, 1, 1).error(), "cursor position unavailable");
}

TEST(InputPackets, AFailedInjectionIsReturnedUnchangedAndHoldsNothing) {
  Bound b;
  b.rec.system->inserted_script = {0};
  b.rec.system->error = "BadAccess";
  EXPECT_EQ(dispatch_input_packet(key(true, 0x1E), 1, b.registry).error(), "Key XTest failed: BadAccess");
  EXPECT_EQ(dispatch_input_packet(input(2, {7, 1}), 1, b.registry).error(), "Unsupported mouse button: 7");
  EXPECT_TRUE(b.registry.binding->held.at(1).keys.empty());
  EXPECT_TRUE(b.registry.binding->held.at(1).mouse_buttons.empty());
  b.rec.system->cursor.reset();
  EXPECT_EQ(dispatch_input_packet(words(1, 1, 1), 1, b.registry).error(), "cursor position unavailable");
}

}  // namespace
