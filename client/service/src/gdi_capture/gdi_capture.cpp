#include "gdi_capture/gdi_capture.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/x11/screen_saver.h"

namespace gdi_capture {
namespace {
constexpr std::string_view kTarget = "velmora_host::gdi_capture";
}

std::optional<std::string> desktop_name(platform::x11::Connection* desktop, bool session_locked) {
  if (!desktop || !desktop->alive()) return std::nullopt;
  if (platform::x11::screen_saver_on(*desktop)) return std::string(kScreenSaverDesktop);
  if (!desktop->alive()) return std::nullopt;
  return std::string(session_locked ? kLockScreenDesktop : kNormalDesktop);
}

base::Result<std::unique_ptr<XGdiCapture>> XGdiCapture::create(std::string_view display_name, LockQuery locked) {
  auto conn = platform::x11::Connection::open(display_name);
  if (!conn || (*conn)->width() < 1 || (*conn)->height() < 1) return base::Err("Failed to get screen dimensions");
  std::unique_ptr<XGdiCapture> c(new XGdiCapture());
  c->display_name_ = std::string(display_name);
  c->locked_ = std::move(locked);
  c->width_ = (*conn)->width();
  c->height_ = (*conn)->height();
  VLOG_INFO(kTarget, "XGetImage capture: screen size {}x{}", c->width_, c->height_);
  c->buffer_.assign(static_cast<std::size_t>(c->width_) * static_cast<std::size_t>(c->height_) * 4, 0);
  return c;
}

base::Result<GdiFrame> XGdiCapture::capture_frame() {
  // Follow the session display: a lost connection is replaced by a fresh one, a live one is kept.
  if (!desktop_ || !desktop_->alive()) {
    auto conn = platform::x11::Connection::open(display_name_);
    if (!conn) return base::Err(conn.error());
    desktop_ = std::move(*conn);
  }
  VR_TRY_STATUS(platform::x11::grab_root_image(*desktop_, width_, height_, buffer_.data()));
  return GdiFrame{buffer_, width_, height_, width_ * 4};
}

}  // namespace gdi_capture
