#pragma once
// The run object of the WebRTC host: what the control server and the always-on restore start the
// host with, and the status record the control server reads back. Other parts of the design
// name the same object WebRtcHostHandle / WebRtcHostConfig; this is that one type.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_mutex.h"

namespace streaming {
struct StreamingService;
}

namespace host {

// The program the host starts in the console session to capture it.
inline constexpr const char* kCaptureHelperName = "velmora-capture";

// Read by GetWebRtcStatus; written by the signaling dispatch, admission, the peer-state callback
// and the peer teardown. All absent / false at creation.
struct WebRtcHostStatus {
  std::optional<std::string> connection_code;
  std::optional<std::string> device_id;
  std::optional<std::string> current_viewer_id;
  bool viewer_connected = false;
};

using SharedWebRtcStatus = std::shared_ptr<runtime::AsyncMutex<WebRtcHostStatus>>;

// Also known as WebRtcHostConfig.
struct WebRtcHost {
  std::string signaling_url;
  std::string device_name;
  std::string access_token;
  std::filesystem::path capture_helper_path;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> capturing = std::make_shared<std::atomic<bool>>(false);
  SharedWebRtcStatus webrtc_status = std::make_shared<runtime::AsyncMutex<WebRtcHostStatus>>();
  // The service of the running host once it is registered; empty while none runs.
  std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<streaming::StreamingService>>> streaming_service =
      std::make_shared<runtime::AsyncMutex<std::shared_ptr<streaming::StreamingService>>>();
  bool always_on = false;
  // Capture runs in-process instead of through the capture helper; the control server sets it.
  bool direct_capture = false;

  // WebRtcHostConfig::new. The capture helper sits beside the running program; when that
  // program's path cannot be read, the bare name is looked up.
  static WebRtcHost create(std::string signaling_url, std::string access_token, std::string device_name,
                           bool always_on);
  // The same with the running program's path given (empty: unreadable).
  static WebRtcHost create_for_program(std::string signaling_url, std::string access_token, std::string device_name,
                                       bool always_on, const std::filesystem::path& program);
};

}  // namespace host
