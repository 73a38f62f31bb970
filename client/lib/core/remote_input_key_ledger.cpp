#include "remote_input_key_ledger.h"

#include <algorithm>
#include <set>

namespace app {

const std::vector<std::pair<QString, std::vector<int>>>& RemoteInputKeyLedger::modifierGroups() {
  static const std::vector<std::pair<QString, std::vector<int>>> groups = {
      {QStringLiteral("ctrl"), {0x1D, 0xE01D}},
      {QStringLiteral("alt"), {0x38, 0xE038}},
      {QStringLiteral("shift"), {0x2A, 0x36}},
      {QStringLiteral("meta"), {0xE05B, 0xE05C}},
  };
  return groups;
}

void RemoteInputKeyLedger::record(int scanCode, bool pressed) {
  // Scan codes are one byte, or 0xE0 and one byte; a keyboard holds far fewer than 256 keys.
  if (scanCode <= 0 || scanCode > 0xE0FF) return;
  auto it = std::find(pressed_.begin(), pressed_.end(), scanCode);
  if (pressed) {
    if (it == pressed_.end() && pressed_.size() < 256) pressed_.push_back(scanCode);
  } else if (it != pressed_.end()) {
    pressed_.erase(it);
  }
}

std::vector<int> RemoteInputKeyLedger::releasesBeforeKey(const std::optional<Modifiers>& modifiers, bool pressed,
                                                         int scanCode) {
  std::set<int> out;
  if (releaseAllModifiersFirst_) {
    for (const auto& [name, codes] : modifierGroups()) out.insert(codes.begin(), codes.end());
    releaseAllModifiersFirst_ = false;
  }
  if (modifiers) {
    for (const auto& [name, codes] : modifierGroups()) {
      auto held = modifiers->find(name);
      if (held != modifiers->end() && held->second) continue;
      for (int code : codes) {
        if (!pressed && code == scanCode) continue;  // the event itself releases it
        if (std::find(pressed_.begin(), pressed_.end(), code) != pressed_.end()) out.insert(code);
      }
    }
  }
  for (int code : out) record(code, false);
  return {out.begin(), out.end()};
}

std::vector<int> RemoteInputKeyLedger::drain() {
  std::set<int> out(pressed_.begin(), pressed_.end());
  for (const auto& [name, codes] : modifierGroups()) out.insert(codes.begin(), codes.end());
  pressed_.clear();
  releaseAllModifiersFirst_ = true;
  return {out.begin(), out.end()};
}

}  // namespace app
