#include "host_core/webrtc_host.h"

#include <system_error>

namespace host {

WebRtcHost WebRtcHost::create_for_program(std::string signaling_url, std::string access_token, std::string device_name,
                                          bool always_on, const std::filesystem::path& program) {
  WebRtcHost h;
  h.signaling_url = std::move(signaling_url);
  h.access_token = std::move(access_token);
  h.device_name = std::move(device_name);
  h.always_on = always_on;
  if (program.empty() || !program.has_parent_path()) {
    h.capture_helper_path = kCaptureHelperName;
  } else {
    h.capture_helper_path = program.parent_path() / kCaptureHelperName;
  }
  return h;
}

WebRtcHost WebRtcHost::create(std::string signaling_url, std::string access_token, std::string device_name,
                              bool always_on) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self.clear();
  return create_for_program(std::move(signaling_url), std::move(access_token), std::move(device_name), always_on, self);
}

}  // namespace host
