#include "gamestream_input_ledger.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(GameStreamPressedInputLedger, RestorePutsBackOnlyWhatNobodyTouched) {
  GameStreamPressedInputLedger ledger;
  ledger.recordKey(30, true);
  ledger.recordKey(17, true);
  ledger.recordKey(40, true);
  ledger.recordMouseButton(0, true);
  ledger.recordGamepadButton(2, 0, true);
  ledger.recordGamepadButton(3, 1, true);
  GameStreamPressedInputSnapshot snap = ledger.take();
  EXPECT_TRUE(ledger.pressedKeys().empty());
  EXPECT_EQ(snap.keys.size(), 3u);

  ledger.recordKey(30, false);  // released meanwhile: stays released
  ledger.recordKey(40, true);   // pressed again: its new stamp stays, not the old one
  std::int64_t newer = ledger.pressedKeys().at(40);
  ledger.recordGamepadDisconnect(3);  // the pad left: its buttons are not restored
  ledger.restoreIfUnchanged(snap);
  EXPECT_EQ(ledger.pressedKeys().count(30), 0u);
  EXPECT_EQ(ledger.pressedKeys().count(17), 1u);
  EXPECT_EQ(ledger.pressedKeys().at(40), newer);
  EXPECT_EQ(ledger.pressedMouseButtons().count(0), 1u);
  EXPECT_EQ(ledger.pressedGamepadButtons().count({2, 0}), 1u);
  EXPECT_EQ(ledger.pressedGamepadButtons().count({3, 1}), 0u);

  ledger.clear();
  ledger.restoreIfUnchanged(snap);  // no stamps left: nothing comes back
  EXPECT_TRUE(ledger.take().empty());
}

}  // namespace
}  // namespace app
