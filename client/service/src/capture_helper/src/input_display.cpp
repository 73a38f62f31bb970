#include "capture_helper/input_display.h"

#include "capture_helper/capture_loop.h"
#include "logging/log.h"
#include "platform/x11/connection.h"

namespace capture_helper {
namespace {

// The display's name when it opens now, else the reason.
base::Result<std::string> try_open(const std::string& display) {
  VR_TRY(auto conn, platform::x11::Connection::open(display));
  return conn->name();
}

}  // namespace

InputDisplay::InputDisplay(platform::SessionSource& sessions, std::shared_ptr<capture_loop::DisplayTarget> target,
                           std::string start_display)
    : sessions_(sessions), target_(std::move(target)), start_display_(std::move(start_display)) {}

bool InputDisplay::switch_to_input_display() {
  auto active = sessions_.active_console_session();
  base::Result<std::string> opened = base::Err("no active seat0 session with a display");
  if (active && !active->display.empty()) opened = try_open(active->display);
  if (!opened) {
    const std::string first = opened.error();
    VLOG_WARN(kTarget, "Opening the input display failed: {}, trying the start display...", first);
    opened = try_open(start_display_);
    if (!opened) {
      VLOG_WARN(kTarget, "Opening the start display also failed: {}", opened.error());
      VLOG_WARN(kTarget, "Failed to open input display: {}", first);
      return false;
    }
    VLOG_INFO(kTarget, "Successfully opened the start display!");
  }
  // Each pipeline and grabber opens its own connection to it from now on.
  target_->display = *opened;
  VLOG_INFO(kTarget, "Successfully switched to input display {} (possibly login screen)", *opened);
  return true;
}

}  // namespace capture_helper
