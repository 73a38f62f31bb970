#include "platform/systemd.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/error.h"

namespace platform::systemd {

bool has_notify_socket() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

base::Status notify(const char* state) {
  int r = sd_notify(0, state);
  if (r < 0) return base::os_error("sd_notify", -r);
  if (r == 0) return base::Err("sd_notify: NOTIFY_SOCKET is not set");
  return base::ok();
}

}  // namespace platform::systemd
