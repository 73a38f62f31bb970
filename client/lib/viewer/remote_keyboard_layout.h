// Keys named by Android key codes, as the host's set-1 scan code and virtual-key code.
#pragma once

#include <optional>

namespace app {

struct RemoteHardwareKey {
  int scanCode;  // extended keys carry 0xE000 + the code
  int vkCode;
  friend bool operator==(const RemoteHardwareKey&, const RemoteHardwareKey&) = default;
};

// Nothing for a code outside the fixed table.
std::optional<RemoteHardwareKey> androidKeyCodeToWindows(int androidKeyCode);

}  // namespace app
