#pragma once
// Monitors of the display as RandR (1.5 or later) lists them.

#include <cstdint>

#include "base/result.h"
#include "platform/x11/connection.h"

namespace platform::x11 {

// The number of active monitors (XRRGetMonitors with get_active). Errors: "display connection lost",
// "RandR 1.5 not available", "XRRGetMonitors failed: {}".
base::Result<std::uint32_t> count_monitors(Connection& conn);

}  // namespace platform::x11
