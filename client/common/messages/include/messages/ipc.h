#pragma once
// The control port's messages: Command (read from the client, variant-keyed) and Response
// (written to it, and read back by the native client).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "messages/decode_error.h"
#include "messages/signaling.h"

namespace ipc {

namespace cmd {
struct StartCapture {
  uint32_t fps = 0;
};
struct StopCapture {};
struct GetFrame {};
struct Ping {};
struct GetStatus {};
struct MouseMove {
  int32_t x = 0;
  int32_t y = 0;
};
struct MouseButton {
  uint8_t button = 0;
  bool pressed = false;
};
// 100 units to a notch; see streaming::wheel_units for the injected amount.
struct MouseWheel {
  int32_t delta_x = 0;
  int32_t delta_y = 0;
};
struct Key {
  uint32_t scan_code = 0;
  bool pressed = false;
};
struct Text {
  std::string text;
};
struct StartWebRtc {
  std::string signaling_url;
  std::optional<std::string> access_token;
  std::string device_name;
};
struct StartAlwaysOn {
  std::string signaling_url;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::string device_name;
};
struct StopWebRtc {};
struct GetWebRtcStatus {};
struct StartGameStream {
  std::optional<std::string> server_name;
};
struct StopGameStream {};
struct GetGameStreamStatus {};
struct SetWebRtcCodec {
  std::string codec;
};
struct AuthorizeGameStreamClient {
  std::string client_id;
  std::optional<std::string> host_id;
};
struct RevokeGameStreamClient {
  std::string client_id;
};
struct GameStreamControlRequest {
  std::string viewer_id;
  std::string path;
  std::map<std::string, std::string> query;
};
struct ShutdownService {};
struct ListViewers {};
struct KickViewer {
  std::string viewer_id;
};
// StopWebRtc that also forgets the stored always-on configuration.
struct StopAlwaysOn {};
}  // namespace cmd

using Command = std::variant<cmd::StartCapture, cmd::StopCapture, cmd::GetFrame, cmd::Ping, cmd::GetStatus,
                             cmd::MouseMove, cmd::MouseButton, cmd::MouseWheel, cmd::Key, cmd::Text, cmd::StartWebRtc,
                             cmd::StartAlwaysOn, cmd::StopWebRtc, cmd::GetWebRtcStatus, cmd::StartGameStream,
                             cmd::StopGameStream, cmd::GetGameStreamStatus, cmd::SetWebRtcCodec,
                             cmd::AuthorizeGameStreamClient, cmd::RevokeGameStreamClient, cmd::GameStreamControlRequest,
                             cmd::ShutdownService, cmd::ListViewers, cmd::KickViewer, cmd::StopAlwaysOn>;

inline constexpr std::array<std::string_view, 25> kCommandNames = {"StartCapture",
                                                                   "StopCapture",
                                                                   "GetFrame",
                                                                   "Ping",
                                                                   "GetStatus",
                                                                   "MouseMove",
                                                                   "MouseButton",
                                                                   "MouseWheel",
                                                                   "Key",
                                                                   "Text",
                                                                   "StartWebRtc",
                                                                   "StartAlwaysOn",
                                                                   "StopWebRtc",
                                                                   "GetWebRtcStatus",
                                                                   "StartGameStream",
                                                                   "StopGameStream",
                                                                   "GetGameStreamStatus",
                                                                   "SetWebRtcCodec",
                                                                   "AuthorizeGameStreamClient",
                                                                   "RevokeGameStreamClient",
                                                                   "GameStreamControlRequest",
                                                                   "ShutdownService",
                                                                   "ListViewers",
                                                                   "KickViewer",
                                                                   "StopAlwaysOn"};

// One request body (raw bytes, checked for UTF-8) to a command, or the decode error.
messages::Decoded<Command> decode_command(std::string_view body);
// The variant a name stands for, or the unknown-variant text listing the 25 names.
base::Result<size_t> match_command_variant(std::string_view name);
// The client's form of a command: a unit variant as its bare name, others as {"Name":{..}} with
// null for absent optional texts.
std::string encode_command(const Command& c);

namespace resp {
struct CaptureStarted {
  uint32_t width = 0;
  uint32_t height = 0;
};
struct CaptureStopped {};
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint64_t timestamp_us = 0;
  uint32_t data_len = 0;
};
struct NoFrame {};
struct Error {
  std::string message;
};
struct Pong {};
struct Status {
  bool capturing = false;
  uint32_t width = 0;
  uint32_t height = 0;
};
struct WebRtcStarted {};
struct AlwaysOnStarted {
  std::optional<std::string> device_id;
};
struct WebRtcStopped {};
struct WebRtcStatus {
  bool connected = false;
  bool viewer_connected = false;
  std::optional<std::string> connection_code;
  std::optional<std::string> device_id;
};
struct GameStreamStarted {
  std::optional<std::string> local_ip;
  uint16_t port = 0;
  std::string certificate_sha256;
  std::vector<std::string> addresses;
  signaling::GameStreamUdpCandidates udp_candidates;
};
struct GameStreamStopped {};
struct GameStreamStatus {
  bool running = false;
  std::optional<std::string> local_ip;
  std::vector<std::string> paired_clients;
  std::optional<std::string> active_session;
  std::optional<std::string> certificate_sha256;
};
struct GameStreamClientAuthorized {
  std::string client_id;
  std::string host_id;
  std::string launch_token;
  int64_t expires_at_ms = 0;
};
struct GameStreamControlResult {
  uint16_t status_code = 0;
  std::string body;
};
}  // namespace resp

struct ViewerEntry {
  std::string id;
  std::string name;
  bool connected = false;
  uint64_t connected_secs = 0;
};

namespace resp {
struct Viewers {
  std::vector<ViewerEntry> viewers;
};
}  // namespace resp

using Response =
    std::variant<resp::CaptureStarted, resp::CaptureStopped, resp::Frame, resp::NoFrame, resp::Error, resp::Pong,
                 resp::Status, resp::WebRtcStarted, resp::AlwaysOnStarted, resp::WebRtcStopped, resp::WebRtcStatus,
                 resp::GameStreamStarted, resp::GameStreamStopped, resp::GameStreamStatus,
                 resp::GameStreamClientAuthorized, resp::GameStreamControlResult, resp::Viewers>;

inline constexpr std::array<std::string_view, 17> kResponseNames = {"CaptureStarted",
                                                                    "CaptureStopped",
                                                                    "Frame",
                                                                    "NoFrame",
                                                                    "Error",
                                                                    "Pong",
                                                                    "Status",
                                                                    "WebRtcStarted",
                                                                    "AlwaysOnStarted",
                                                                    "WebRtcStopped",
                                                                    "WebRtcStatus",
                                                                    "GameStreamStarted",
                                                                    "GameStreamStopped",
                                                                    "GameStreamStatus",
                                                                    "GameStreamClientAuthorized",
                                                                    "GameStreamControlResult",
                                                                    "Viewers"};

// The reply's compact JSON text: "Pong", or {"Status":{"capturing":false,...}}; every key is
// written, absent values as null.
std::string encode_response(const Response& r);

// ---- Reading the replies ----

// The app's control-port client reads the same replies by rules of its own: a null member is
// absent, a member of another JSON type fails the reply, a list drops items that are not texts,
// a status code may be any number (cut to an integer), and a reply it has no use for, or a name
// it does not know, is read as success with nothing set.
struct ViewerReading {
  std::string id;
  std::string name;
  bool connected = false;
  int64_t connected_secs = 0;
  friend bool operator==(const ViewerReading&, const ViewerReading&) = default;
};
struct ReplyReading {
  enum class Kind {
    other,
    capture_started,
    capture_stopped,
    frame,
    status,
    webrtc_started,
    webrtc_stopped,
    webrtc_status,
    always_on_started,
    error,
    gamestream_started,
    gamestream_stopped,
    gamestream_status,
    gamestream_client_authorized,
    gamestream_control_result,
    viewers,
  } kind = Kind::other;
  std::optional<int64_t> width, height, stride, data_length;
  std::optional<bool> connected, viewer_connected, running;
  std::optional<std::string> message, connection_code, device_id, certificate_sha256, launch_token, host_id, body;
  std::optional<int64_t> port, expires_at_ms, status_code;
  std::optional<std::vector<std::string>> addresses, video_candidates, audio_candidates, control_candidates;
  std::optional<std::vector<ViewerReading>> viewers;
  friend bool operator==(const ReplyReading&, const ReplyReading&) = default;
};
// Whose rules a reply is read by, and so what it reads to.
enum class ReplyRules { Native, App };
template <ReplyRules R>
struct ReplyOf {
  using Reply = Response;
};
template <>
struct ReplyOf<ReplyRules::App> {
  using Reply = ReplyReading;
};

// One reply body, by one set of names. The native client's rules are the host's own tables: the
// bare name or {"Name":null} for a unit variant, the object (any key order, other keys passed
// over) or the array form for the others. The app's are above; its error is the text after
// "Failed to decode response: ".
template <ReplyRules R = ReplyRules::Native>
messages::Decoded<typename ReplyOf<R>::Reply> decode_response(std::string_view body);

}  // namespace ipc
