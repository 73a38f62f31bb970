// What the host still holds pressed on the GameStream route. Every recorded event takes a fresh
// stamp, so a failed release puts back only what nobody pressed or released in the meantime.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

namespace app {

struct GameStreamPressedInputSnapshot {
  std::map<int, std::int64_t> keys;
  std::map<int, std::int64_t> mouseButtons;
  std::map<std::pair<int, int>, std::int64_t> gamepadButtons;  // (gamepad id, button)
  bool empty() const { return keys.empty() && mouseButtons.empty() && gamepadButtons.empty(); }
};

class GameStreamPressedInputLedger {
 public:
  void recordKey(int keyCode, bool pressed) { record(keyVersions_, pressedKeys_, keyCode, pressed); }
  void recordMouseButton(int button, bool pressed) { record(mouseVersions_, pressedMouse_, button, pressed); }
  void recordGamepadButton(int pad, int button, bool pressed) {
    record(gamepadVersions_, pressedGamepad_, std::make_pair(pad, button), pressed);
  }
  void recordGamepadDisconnect(int pad);

  // The pressed entries, which leave the ledger; the stamps stay.
  GameStreamPressedInputSnapshot take();
  void restoreIfUnchanged(const GameStreamPressedInputSnapshot& snapshot);
  void clear();

  const std::map<int, std::int64_t>& pressedKeys() const { return pressedKeys_; }
  const std::map<int, std::int64_t>& pressedMouseButtons() const { return pressedMouse_; }
  const std::map<std::pair<int, int>, std::int64_t>& pressedGamepadButtons() const { return pressedGamepad_; }

 private:
  template <class K>
  void record(std::map<K, std::int64_t>& versions, std::map<K, std::int64_t>& pressedMap, const K& key, bool pressed) {
    std::int64_t v = ++counter_;
    versions[key] = v;
    if (pressed)
      pressedMap[key] = v;
    else
      pressedMap.erase(key);
  }
  template <class K>
  static void restore(const std::map<K, std::int64_t>& from, const std::map<K, std::int64_t>& versions,
                      std::map<K, std::int64_t>& pressedMap) {
    for (const auto& [key, v] : from) {
      auto it = versions.find(key);
      if (it != versions.end() && it->second == v && pressedMap.count(key) == 0) pressedMap[key] = v;
    }
  }

  std::int64_t counter_ = 0;
  std::map<int, std::int64_t> pressedKeys_, keyVersions_;
  std::map<int, std::int64_t> pressedMouse_, mouseVersions_;
  std::map<std::pair<int, int>, std::int64_t> pressedGamepad_, gamepadVersions_;
};

}  // namespace app
