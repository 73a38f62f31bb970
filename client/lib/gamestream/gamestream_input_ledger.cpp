#include "gamestream_input_ledger.h"

#include <vector>

namespace app {

void GameStreamPressedInputLedger::recordGamepadDisconnect(int pad) {
  std::vector<std::pair<int, int>> keys;
  for (const auto& [key, v] : gamepadVersions_) {
    if (key.first == pad) keys.push_back(key);
  }
  for (const auto& key : keys) {
    gamepadVersions_[key] = ++counter_;
    pressedGamepad_.erase(key);
  }
}

GameStreamPressedInputSnapshot GameStreamPressedInputLedger::take() {
  GameStreamPressedInputSnapshot s{std::move(pressedKeys_), std::move(pressedMouse_), std::move(pressedGamepad_)};
  pressedKeys_.clear();
  pressedMouse_.clear();
  pressedGamepad_.clear();
  return s;
}

void GameStreamPressedInputLedger::restoreIfUnchanged(const GameStreamPressedInputSnapshot& snapshot) {
  restore(snapshot.keys, keyVersions_, pressedKeys_);
  restore(snapshot.mouseButtons, mouseVersions_, pressedMouse_);
  restore(snapshot.gamepadButtons, gamepadVersions_, pressedGamepad_);
}

void GameStreamPressedInputLedger::clear() {
  pressedKeys_.clear();
  keyVersions_.clear();
  pressedMouse_.clear();
  mouseVersions_.clear();
  pressedGamepad_.clear();
  gamepadVersions_.clear();
}

}  // namespace app
