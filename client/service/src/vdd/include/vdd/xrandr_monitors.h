#pragma once
// The monitor keeper's count of the session's desktop, through XRandR. Kept apart from vdd so
// that the service, which has no display, does not link Xlib.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "vdd/vdd.h"

namespace platform::x11 {
class Connection;
}

namespace vdd {

// Opens its display on the first count and again after the connection died. Used by one thread
// at a time (the keeper's).
class XrandrMonitorSource : public MonitorSource {
 public:
  // `display_name` empty: $DISPLAY at the time of opening.
  explicit XrandrMonitorSource(std::string display_name = {});
  ~XrandrMonitorSource() override;
  XrandrMonitorSource(const XrandrMonitorSource&) = delete;
  XrandrMonitorSource& operator=(const XrandrMonitorSource&) = delete;

  // Active monitors; nothing when the display cannot be opened or queried (logged at DEBUG once
  // per failure spell, not every pass).
  std::optional<std::uint32_t> count() override;

 private:
  base::Result<std::uint32_t> query();

  std::string display_name_;
  std::unique_ptr<platform::x11::Connection> conn_;
  bool failing_ = false;
};

}  // namespace vdd
