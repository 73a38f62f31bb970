#pragma once
// Telling systemd how the service is doing, through its notification socket (sd_notify).

#include "base/result.h"

namespace platform::systemd {

// True when systemd gave this process a notification socket (NOTIFY_SOCKET is set).
bool has_notify_socket();

// Sends `state` (e.g. "READY=1\nSTATUS=running") to systemd.
// Errors: "sd_notify: NOTIFY_SOCKET is not set", or the socket's own error.
base::Status notify(const char* state);

}  // namespace platform::systemd
