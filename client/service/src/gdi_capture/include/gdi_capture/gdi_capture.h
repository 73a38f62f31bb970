#pragma once
// The fallback grabber: whole-screen XGetImage of the session display's root window into a
// reused top-down BGRA buffer. Slower than the MIT-SHM duplication, but needs nothing of the
// server beyond the core protocol.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/x11/connection.h"

namespace gdi_capture {

// One grabbed picture: rows top-down, 4 bytes per pixel (blue, green, red, unused).
struct GdiFrame {
  std::span<const std::uint8_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
};

// What the capture loop needs of a grabber.
class GdiCapture {
 public:
  virtual ~GdiCapture() = default;
  // Grabs the current screen. The frame views the grabber's buffer until the next call.
  virtual base::Result<GdiFrame> capture_frame() = 0;
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  // Name of the desktop the grabber is bound to, or none when it is bound to none.
  virtual std::optional<std::string> desktop_name() const = 0;
};

// The names a grabber's desktop goes by: the user's desktop, the screen saver and the session's
// lock screen.
inline constexpr const char* kNormalDesktop = "Default";
inline constexpr const char* kScreenSaverDesktop = "screen-saver";
inline constexpr const char* kLockScreenDesktop = "lock-screen";

// Name of the desktop behind a display connection: none for no connection or a lost one;
// "screen-saver" while the display's screen saver is on, else "lock-screen" while the session is
// locked, else "Default".
std::optional<std::string> desktop_name(platform::x11::Connection* desktop, bool session_locked);

// Whether the session the grabber captures is locked (logind's lock of the active seat0 session
// in the real backend); empty: never locked.
using LockQuery = std::function<bool()>;

class XGdiCapture final : public GdiCapture {
 public:
  // Reads the screen size ("Failed to get screen dimensions" when the display cannot be read).
  // No connection is kept yet; the first grab opens one.
  static base::Result<std::unique_ptr<XGdiCapture>> create(std::string_view display_name, LockQuery locked = {});

  base::Result<GdiFrame> capture_frame() override;
  std::int32_t width() const override { return width_; }
  std::int32_t height() const override { return height_; }
  std::optional<std::string> desktop_name() const override {
    return gdi_capture::desktop_name(desktop_.get(), locked_ && locked_());
  }
  // True while the grabber holds a display connection (test hook for connection reuse).
  const platform::x11::Connection* desktop() const { return desktop_.get(); }

 private:
  XGdiCapture() = default;
  std::string display_name_;
  LockQuery locked_;
  std::unique_ptr<platform::x11::Connection> desktop_;
  std::vector<std::uint8_t> buffer_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
};

}  // namespace gdi_capture
