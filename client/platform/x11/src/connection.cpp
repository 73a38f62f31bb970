#include "platform/x11/connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; base::Status below

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::x11 {
namespace {

thread_local ErrorTrap* t_trap = nullptr;
XErrorHandler g_previous_error = nullptr;

int quiet_io_error(Display*) { return 0; }

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The IO handler only reports; the per-display exit handler decides whether the process ends.
    XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

struct TrapAccess {
  static int handler(Display* dpy, XErrorEvent* ev) {
    for (ErrorTrap* t = t_trap; t; t = t->outer_) {
      if (t->dpy_ == dpy) {
        if (t->code_ == 0) t->code_ = ev->error_code;
        return 0;
      }
    }
    return g_previous_error ? g_previous_error(dpy, ev) : 0;
  }
};

base::Result<std::unique_ptr<Connection>> Connection::open(std::string_view display_name) {
  install_handlers_once();
  std::string name(display_name);
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    name = env ? env : "";
  }
  Display* dpy = XOpenDisplay(name.c_str());
  if (!dpy) return base::Err(fmt::format("XOpenDisplay failed: cannot open display '{}'", name));
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = dpy;
  c->name_ = name;
  c->screen_ = DefaultScreen(dpy);
  c->root_ = RootWindow(dpy, c->screen_);
  c->width_ = DisplayWidth(dpy, c->screen_);
  c->height_ = DisplayHeight(dpy, c->screen_);
  XSetIOErrorExitHandler(dpy, &Connection::on_io_exit, c.get());
  return c;
}

void Connection::on_io_exit(Display*, void* self) {
  static_cast<Connection*>(self)->dead_.store(true, std::memory_order_relaxed);
}

Connection::~Connection() {
  // After an IO error Xlib's display lock is left taken and XCloseDisplay never returns; the
  // broken connection is left to the process's end.
  if (dpy_ && alive()) XCloseDisplay(dpy_);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(t_trap) {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_error = XSetErrorHandler(&TrapAccess::handler); });
  t_trap = this;
}

ErrorTrap::~ErrorTrap() {
  if (dpy_) XSync(dpy_, False);
  t_trap = outer_;
}

int ErrorTrap::sync() {
  if (dpy_) XSync(dpy_, False);
  return code_;
}

std::string error_text(Display* dpy, int code) {
  char buf[256] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return fmt::format("{} (X error {})", buf, code);
}

base::Status grab_root_image(Connection& conn, int width, int height, std::uint8_t* out) {
  Display* dpy = conn.display();
  XImage* img = nullptr;
  int code = 0;
  {
    ErrorTrap trap(dpy);
    img = XGetImage(dpy, conn.root(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                    ZPixmap);
    code = trap.sync();
  }
  if (!img) {
    if (!conn.alive()) return base::Err("XGetImage failed: display connection lost");
    return base::Err(fmt::format("XGetImage failed: {}", code ? error_text(dpy, code) : "no image"));
  }
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst || img->width != width || img->height != height) {
    int bpp = img->bits_per_pixel;
    XDestroyImage(img);
    return base::Err(fmt::format("XGetImage failed: unsupported image format ({} bits per pixel)", bpp));
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (static_cast<std::size_t>(img->bytes_per_line) == row) {
    std::memcpy(out, img->data, row * static_cast<std::size_t>(height));
  } else {
    for (int y = 0; y < height; ++y)
      std::memcpy(out + row * y, img->data + static_cast<std::size_t>(img->bytes_per_line) * y, row);
  }
  XDestroyImage(img);
  return base::ok();
}

bool press_release_shift(Connection& conn) {
  Display* dpy = conn.display();
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!conn.alive() || !XTestQueryExtension(dpy, &ev, &err, &major, &minor)) return false;
  KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  if (shift == 0) return false;
  ErrorTrap trap(dpy);
  bool ok = XTestFakeKeyEvent(dpy, shift, True, CurrentTime) && XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  return trap.sync() == 0 && ok && conn.alive();
}

}  // namespace platform::x11
