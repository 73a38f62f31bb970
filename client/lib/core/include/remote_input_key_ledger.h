// The keys a remote viewer holds down on this computer: modifiers the viewer no longer holds are
// released before its next key, and everything still held is handed out when it leaves. The
// first key of every viewer releases all modifiers first, whatever it says it holds.
#pragma once

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace app {

class RemoteInputKeyLedger {
 public:
  // Group name ("ctrl", "alt", "shift", "meta") to whether the viewer holds it.
  using Modifiers = std::map<QString, bool>;

  // The eight modifier scan codes (0xE000 marks extended keys), group by group.
  static const std::vector<std::pair<QString, std::vector<int>>>& modifierGroups();

  void record(int scanCode, bool pressed);
  // Ascending scan codes to release before the key event.
  std::vector<int> releasesBeforeKey(const std::optional<Modifiers>& modifiers, bool pressed, int scanCode);
  // Ascending: the keys still held and every modifier; the next key releases all modifiers again.
  std::vector<int> drain();

  bool releaseAllModifiersFirst() const { return releaseAllModifiersFirst_; }

 private:
  std::vector<int> pressed_;  // insertion order
  bool releaseAllModifiersFirst_ = true;
};

}  // namespace app
