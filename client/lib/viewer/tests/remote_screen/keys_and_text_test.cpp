#include "remote_keyboard_layout.h"
#include "remote_text_input.h"

#include <gtest/gtest.h>

#include <set>

namespace app {
namespace {

TEST(RemoteKeyboardLayout, TranslatesTheTableAndNothingElse) {
  struct Case {
    int android;
    std::optional<RemoteHardwareKey> key;
  };
  const Case cases[] = {
      {7, RemoteHardwareKey{0x0B, 0x30}},
      {8, RemoteHardwareKey{0x02, 0x31}},
      {16, RemoteHardwareKey{0x0A, 0x39}},
      {29, RemoteHardwareKey{0x1E, 0x41}},
      {54, RemoteHardwareKey{0x2C, 0x5A}},
      {131, RemoteHardwareKey{0x3B, 0x70}},
      {141, RemoteHardwareKey{0x57, 0x7A}},
      {142, RemoteHardwareKey{0x58, 0x7B}},
      {144, RemoteHardwareKey{0x52, 0x60}},
      {153, RemoteHardwareKey{0x49, 0x69}},
      {22, RemoteHardwareKey{0xE04D, 0x27}},
      {66, RemoteHardwareKey{0x1C, 0x0D}},
      {121, RemoteHardwareKey{0x45, 0x13}},
      {143, RemoteHardwareKey{0x45, 0x90}},
      {161, RemoteHardwareKey{0x59, 0x92}},
      {204, RemoteHardwareKey{0xE038, 0xA5}},
      {0, std::nullopt},
      {6, std::nullopt},
      {119, std::nullopt},
      {205, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(androidKeyCodeToWindows(c.android), c.key) << c.android;
  int entries = 0;
  for (int code = -10; code < 1000; ++code) entries += androidKeyCodeToWindows(code).has_value();
  EXPECT_EQ(entries, 106);
}

TEST(RemoteTextInput, DeltaCountsUserPerceivedCharacters) {
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  struct Case {
    QString before, after;
    RemoteTextDelta delta;
  };
  const Case cases[] = {
      {"", "a", {0, "a"}},
      {"ab", "aX", {1, "X"}},
      {"ab", "abc", {0, "c"}},
      {"n", "ni", {0, "i"}},
      {"ni", QString::fromUtf8("\xEB\x8B\x88"), {2, QString::fromUtf8("\xEB\x8B\x88")}},
      {"x" + family, "xy", {1, "y"}},  // a joined emoji costs one Backspace
      {"abc", "", {3, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(computeRemoteTextDelta(c.before, c.after), c.delta) << c.before.toStdString();
  EXPECT_EQ(remoteTextFromImeValue(kImeAnchor + "a"), "a");
  EXPECT_EQ(remoteTextFromImeValue("a"), "a");
  EXPECT_EQ(remoteTextFromImeValue(""), "");
  auto tap = remoteKeyTap(RemoteEditingKey::backspace);
  EXPECT_EQ(tap[0], (RemoteKeyRecord{true, 0x0E, 0x08}));
  EXPECT_EQ(tap[1], (RemoteKeyRecord{false, 0x0E, 0x08}));
  EXPECT_EQ(remoteKeyTap(RemoteEditingKey::enter)[1], (RemoteKeyRecord{false, 0x1C, 0x0D}));
}

}  // namespace
}  // namespace app
