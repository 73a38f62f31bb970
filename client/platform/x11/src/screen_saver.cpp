#include "platform/x11/screen_saver.h"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform::x11 {
namespace {

// The request lives in this connection: the server drops a suspend when its client goes, so the
// connection is kept for the process.
std::mutex g_mu;
std::unique_ptr<Connection> g_conn;
bool g_suspended = false;
// The saver settings before a keep-awake, put back by the clear. The timeout of 0 makes the
// request visible to `xset q`; the suspend alone also covers a client that dies meanwhile.
struct Saver {
  int timeout, interval, blanking, exposures;
};
std::optional<Saver> g_saved;

Connection* connection() {
  if (!g_conn || !g_conn->alive()) {
    g_conn.reset();
    g_suspended = false;
    auto c = Connection::open("");
    if (c.ok()) g_conn = std::move(c).value();
  }
  return g_conn.get();
}

}  // namespace

bool screen_saver_on(Connection& conn) {
  if (!conn.alive()) return false;
  Display* d = conn.display();
  int ev = 0, er = 0;
  if (!XScreenSaverQueryExtension(d, &ev, &er)) return false;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return false;
  const bool on = XScreenSaverQueryInfo(d, conn.root(), info) != 0 && info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

bool keep_display_awake(bool active) {
  std::lock_guard g(g_mu);
  auto* c = connection();
  if (c == nullptr) return false;
  Display* d = c->display();
  int ev = 0, er = 0;
  if (!XScreenSaverQueryExtension(d, &ev, &er)) return false;
  if (active != g_suspended) {
    XScreenSaverSuspend(d, active ? True : False);
    g_suspended = active;
    if (active) {
      Saver s{};
      XGetScreenSaver(d, &s.timeout, &s.interval, &s.blanking, &s.exposures);
      g_saved = s;
      XSetScreenSaver(d, 0, s.interval, s.blanking, s.exposures);
    } else if (g_saved) {
      XSetScreenSaver(d, g_saved->timeout, g_saved->interval, g_saved->blanking, g_saved->exposures);
      g_saved.reset();
    }
  }
  if (active) XResetScreenSaver(d);
  XSync(d, False);
  return c->alive();
}

}  // namespace platform::x11
