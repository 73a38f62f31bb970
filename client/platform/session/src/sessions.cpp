#include "platform/sessions.h"

#include <array>

namespace platform {

std::string_view session_event_name(std::uint32_t event_type) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "ConsoleConnect",       "ConsoleDisconnect", "RemoteConnect",   "RemoteDisconnect",
      "SessionLogon",         "SessionLogoff",     "SessionLock",     "SessionUnlock",
      "SessionRemoteControl", "SessionCreate",     "SessionTerminate"};
  if (event_type < 1 || event_type > kNames.size()) return {};
  return kNames[event_type - 1];
}

}  // namespace platform
