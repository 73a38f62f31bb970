#pragma once
// One connection to the session's X display, used by one thread. A lost server does not end the
// process (Xlib's default): the connection is marked dead and every later call fails softly.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct _XDisplay;

namespace platform::x11 {

class Connection {
 public:
  // Opens `display_name` (empty: $DISPLAY). Errors: "XOpenDisplay failed: cannot open display '{}'".
  static base::Result<std::unique_ptr<Connection>> open(std::string_view display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return dpy_; }
  unsigned long root() const { return root_; }
  int screen() const { return screen_; }
  // Size of the root window at open time.
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& name() const { return name_; }
  // False once the server connection broke.
  bool alive() const { return !dead_.load(std::memory_order_relaxed); }

 private:
  Connection() = default;
  static void on_io_exit(_XDisplay*, void* self);

  _XDisplay* dpy_ = nullptr;
  unsigned long root_ = 0;
  int screen_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string name_;
  std::atomic<bool> dead_{false};
};

// Catches X protocol errors raised by this thread's requests on `dpy` while it lives, instead of
// Xlib's default handler (which ends the process). Errors on other displays go to the handler that
// was installed before ours.
class ErrorTrap {
 public:
  explicit ErrorTrap(_XDisplay* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Flushes pending requests and returns the first error code seen (0 = none).
  int sync();
  int code() const { return code_; }

 private:
  friend struct TrapAccess;
  _XDisplay* dpy_;
  ErrorTrap* outer_;
  int code_ = 0;
};

// "BadMatch (invalid parameter attributes)" style text of an X error code.
std::string error_text(_XDisplay* dpy, int code);

// Copies the whole root window (XGetImage) into `out` as top-down BGRX rows of width * 4 bytes.
// Errors: "XGetImage failed: {}".
base::Status grab_root_image(Connection& conn, int width, int height, std::uint8_t* out);

// Presses and releases Shift through XTest on `conn`; true when both events were sent.
bool press_release_shift(Connection& conn);

}  // namespace platform::x11
