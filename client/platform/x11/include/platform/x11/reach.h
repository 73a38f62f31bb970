#pragma once
// Whether a program given a display name and an X authority file could open that display,
// asked without Xlib and without this process's environment (another program's XAUTHORITY is
// not ours to set).

#include <string>

#include "base/result.h"

namespace platform::x11 {

// Connects to `display` once with the cookie a program under this host name would take from
// `xauthority` (empty: no file, so no cookie), as Xlib looks it up: a local entry of this host
// name or a wild one, for the display's number. Ok, or why the display cannot be opened.
base::Status display_reachable(const std::string& display, const std::string& xauthority);

}  // namespace platform::x11
