#pragma once
// The native client of the host's control port (127.0.0.1:27183; VELMORA_CONTROL_PORT moves it
// for tests): start and stop raw-frame capture and collect the frames the host sends.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "messages/ipc.h"

namespace velmora_native::service_client {

inline constexpr std::uint32_t kMaxReply = 262144;             // the server's own limit on a reply
inline constexpr std::uint32_t kMaxFrame = 64u << 20;          // raw bytes of one frame
inline constexpr std::chrono::milliseconds kReplyLimit{5000};  // the wait for a request's reply

// The seven replies this client knows, as the host writes them.
namespace resp {
using ipc::resp::CaptureStarted;
using ipc::resp::CaptureStopped;
using ipc::resp::Error;
using ipc::resp::Frame;
using ipc::resp::NoFrame;
using ipc::resp::Pong;
using ipc::resp::Status;
}  // namespace resp
using Response = std::variant<resp::CaptureStarted, resp::CaptureStopped, resp::Frame, resp::NoFrame, resp::Error,
                              resp::Pong, resp::Status>;

// One reply text to a Response, read by the host's own tables; the error is the decoder's text,
// and any of the host's other replies is an unknown variant here.
base::Result<Response> decode_response(std::string_view text);

// How long a request waits for its reply (kReplyLimit unless changed); for the whole process.
void set_reply_limit(std::chrono::milliseconds limit);

std::int32_t connect();
void disconnect();
bool is_connected();
bool is_capturing();
bool is_running();
std::int32_t start_capture(std::int32_t fps, std::int32_t* width, std::int32_t* height);
std::int32_t stop_capture();
std::uint8_t* get_frame(std::int32_t* width, std::int32_t* height, std::int32_t* stride, std::int32_t* data_len);

}  // namespace velmora_native::service_client
