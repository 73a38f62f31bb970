#include "vdd/xrandr_monitors.h"

#include "logging/log.h"
#include "platform/x11/connection.h"
#include "platform/x11/monitors.h"

namespace vdd {
namespace {
constexpr const char* kTarget = "velmora_host::vdd";
}  // namespace

XrandrMonitorSource::XrandrMonitorSource(std::string display_name) : display_name_(std::move(display_name)) {}

XrandrMonitorSource::~XrandrMonitorSource() = default;

base::Result<std::uint32_t> XrandrMonitorSource::query() {
  if (conn_ && !conn_->alive()) conn_.reset();
  if (!conn_) {
    VR_TRY(auto opened, platform::x11::Connection::open(display_name_));
    conn_ = std::move(opened);
  }
  auto n = platform::x11::count_monitors(*conn_);
  if (!n && !conn_->alive()) conn_.reset();  // opened afresh on the next count
  return n;
}

std::optional<std::uint32_t> XrandrMonitorSource::count() {
  auto n = query();
  if (!n) {
    if (!failing_) VLOG_DEBUG(kTarget, "VDD monitor count unknown: {}", n.error());
    failing_ = true;
    return std::nullopt;
  }
  failing_ = false;
  return *n;
}

}  // namespace vdd
