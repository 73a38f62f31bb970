// Keep-awake, compositor helpers and the frame forcer on the X display.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture/capture.h"
#include "lib/log.h"
#include "platform/x11/connection.h"
#include "platform/x11/screen_saver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro would shadow base::Status

namespace velmora_native::capture {
namespace {

using namespace std::chrono_literals;

// The compositor helpers' connection, kept for the process.
std::mutex g_keep_mu;
std::unique_ptr<platform::x11::Connection> g_keep_conn;

platform::x11::Connection* keep_conn() {
  if (!g_keep_conn || !g_keep_conn->alive()) {
    g_keep_conn.reset();
    auto c = platform::x11::Connection::open("");
    if (c.ok()) g_keep_conn = std::move(c).value();
  }
  return g_keep_conn.get();
}

std::atomic<bool> g_forcing{false};
std::atomic<unsigned long> g_window{0};
std::atomic<unsigned> g_toggle{0};
std::atomic<int> g_threads{0};  // window threads still tearing down

void paint(Display* dpy, Window w) {
  bool was = g_toggle.fetch_xor(1u) != 0;
  XSetWindowBackground(dpy, w, was ? BlackPixel(dpy, DefaultScreen(dpy)) : WhitePixel(dpy, DefaultScreen(dpy)));
  XClearWindow(dpy, w);
}

void run_window_thread() {
  pthread_setname_np(pthread_self(), "velmora-frames");
  auto opened = platform::x11::Connection::open("");
  if (!opened.ok()) {
    log::error(log::kCapture, "Failed to register hidden window class");
    --g_threads;
    return;
  }
  auto conn = std::move(opened).value();
  Display* dpy = conn->display();
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // a tool window no manager frames or focuses
  attrs.background_pixel = WhitePixel(dpy, conn->screen());
  Window w = XCreateWindow(dpy, conn->root(), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attrs);
  if (!w) {
    log::error(log::kCapture, "Failed to create hidden window");
    --g_threads;
    return;
  }
  XStoreName(dpy, w, "VelmoraFrameForcer");
  XClassHint hint{const_cast<char*>("VelmoraFrameForcer"), const_cast<char*>("VelmoraFrameForcer")};
  XSetClassHint(dpy, w, &hint);
  // Nearly transparent where a compositor honours the opacity hint.
  unsigned long opacity = 0xFFFFFFFFul / 255;
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&opacity), 1);
  g_window.store(w);
  g_forcing.store(true);
  XMapRaised(dpy, w);
  XFlush(dpy);
  log::info(log::kCapture, "Frame forcing window started");
  while (g_forcing.load() && conn->alive()) {
    std::this_thread::sleep_for(8ms);  // the tick
    paint(dpy, w);
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    if (XQueryPointer(dpy, conn->root(), &r, &c, &rx, &ry, &wx, &wy, &mask))
      XWarpPointer(dpy, None, conn->root(), 0, 0, 0, 0, rx, ry);
    XSync(dpy, False);
  }
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
  unsigned long mine = w;
  g_window.compare_exchange_strong(mine, 0);
  log::info(log::kCapture, "Frame forcing window stopped");
  --g_threads;
}

}  // namespace

void keep_display_active(bool active) { platform::x11::keep_display_awake(active); }

bool compositor_running() {
  auto c = platform::x11::Connection::open("");
  if (!c.ok()) return false;
  Display* dpy = (*c)->display();
  std::string name = "_NET_WM_CM_S" + std::to_string((*c)->screen());
  Atom sel = XInternAtom(dpy, name.c_str(), False);
  return XGetSelectionOwner(dpy, sel) != None;
}

void flush_display() {
  std::lock_guard g(g_keep_mu);
  if (auto* c = keep_conn()) XSync(c->display(), False);
}

void refresh_cursor() {
  std::lock_guard g(g_keep_mu);
  auto* c = keep_conn();
  if (!c) return;
  Window r, ch;
  int rx, ry, wx, wy;
  unsigned mask;
  if (XQueryPointer(c->display(), c->root(), &r, &ch, &rx, &ry, &wx, &wy, &mask))
    XWarpPointer(c->display(), None, c->root(), 0, 0, 0, 0, rx, ry);
  XSync(c->display(), False);
}

int start_frame_forcing() {
  if (g_forcing.load()) return 1;
  // A window thread of an earlier run still tearing down clears nothing of the new one (it only
  // clears its own handle); the flag is set by the new thread once its window exists.
  ++g_threads;
  try {
    std::thread(run_window_thread).detach();
  } catch (...) {
    --g_threads;
    return 0;
  }
  std::this_thread::sleep_for(100ms);
  return g_forcing.load() ? 1 : 0;
}

void stop_frame_forcing() { g_forcing.exchange(false); }

bool frame_forcing_active() { return g_forcing.load(); }

void force_frame_update() {
  std::lock_guard g(g_keep_mu);
  auto* c = keep_conn();
  if (!c) return;
  // The window may be going away on its own thread; a stale handle is only an X error.
  platform::x11::ErrorTrap trap(c->display());
  if (unsigned long w = g_window.load()) XClearArea(c->display(), w, 0, 0, 0, 0, True);
  trap.sync();
}

}  // namespace velmora_native::capture
