#include "platform/x11/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro; base::Status below

#include <fmt/format.h>

namespace platform::x11 {

base::Result<std::uint32_t> count_monitors(Connection& conn) {
  Display* dpy = conn.display();
  if (!conn.alive()) return base::Err("display connection lost");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor)) {
    if (!conn.alive()) return base::Err("display connection lost");
    return base::Err("RandR 1.5 not available");
  }
  if (major < 1 || (major == 1 && minor < 5)) return base::Err("RandR 1.5 not available");
  int n = -1;
  int code = 0;
  XRRMonitorInfo* monitors = nullptr;
  {
    ErrorTrap trap(dpy);
    monitors = XRRGetMonitors(dpy, conn.root(), True, &n);
    code = trap.sync();
  }
  if (monitors) XRRFreeMonitors(monitors);
  // A reply lost with the connection must not read as "no monitors".
  if (!conn.alive()) return base::Err("XRRGetMonitors failed: display connection lost");
  if (code != 0) return base::Err(fmt::format("XRRGetMonitors failed: {}", error_text(dpy, code)));
  if (n < 0) return base::Err("XRRGetMonitors failed: no reply");
  return static_cast<std::uint32_t>(n);
}

}  // namespace platform::x11
