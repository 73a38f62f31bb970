#pragma once
// The capture session: one capture run from start to stop. It starts one video source and the
// input route for it, registers the run for GameStream, starts system audio and the audio task,
// then republishes every frame to the viewers and GameStream, sends cursor and host statistics
// messages, and at the end takes everything down in a fixed order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture_frames/encoded_frame.h"
#include "host/worker_seams.h"
#include "messages/data_channels.h"
#include "runtime/task.h"

namespace audio_capture {
class AudioCapture;
}

namespace host {

inline constexpr const char* kCaptureLogTarget = "velmora_host::host";

struct CaptureProfile {
  std::optional<gpu_pipeline::VideoCodec> codec;
  std::uint64_t gamestream_sessions = 0;
  std::optional<std::uint32_t> exact_width;
  std::optional<std::uint32_t> exact_height;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate_kbps;
};

// What the run produces, derived once at start.
struct RunSettings {
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;
  std::uint32_t fps = 60;              // 1..=240
  std::uint32_t bitrate_kbps = 20000;  // 1..=200000
  std::optional<ExactSize> exact;
};
base::Result<RunSettings> derive_run_settings(const CaptureProfile& profile);

struct CaptureSessionInputs {
  CaptureProfile profile;
  std::filesystem::path capture_helper_path;
  bool direct_capture = false;
  Flag running;
  Flag stop;
  ServicePtr service;
  std::shared_ptr<const WorkerSeams> seams;
};

// The cursor and host_stats messages are the data channels' (messages/data_channels.h).
using data_channels::cursor_position_message;
using data_channels::cursor_shape_message;
using data_channels::CursorShape;
using data_channels::host_stats_message;

// SipHash-1-3 with zero keys over the shape's length (u64 LE), bytes, type, width, height (u16 LE).
std::uint64_t cursor_shape_hash(const std::vector<std::uint8_t>& shape, std::uint8_t type, std::uint16_t width,
                                std::uint16_t height);
std::uint64_t siphash13(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) { return data_channels::encode_base64(bytes); }

// The encoder name as host_stats carries it: trimmed, control characters removed, at most 128
// characters.
std::string clean_encoder_name(std::string_view text);

// The body: an error when the run cannot start; success after a stop.
runtime::Task<base::Status> capture_session_body(CaptureSessionInputs in);
// The spawned task: runs the body and logs its error.
runtime::Task<void> run_capture_session(CaptureSessionInputs in);

}  // namespace host
