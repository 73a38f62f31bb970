#pragma once
// The configured video encoder of one capture run: a libavcodec encoder fed with NV12 pictures,
// with the frame and packet objects it reuses for every picture and the access units it has
// produced but not yet handed out. Built by gpu_pipeline::create_encoder; one thread uses it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "video_codec/encoded_output.h"
#include "video_codec/video_codec.h"

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace encoder {

// A VAAPI render device that hardware encoders read surfaces from. Empty on machines without one.
class GpuDevice {
 public:
  GpuDevice() = default;
  // Opens a render node such as "/dev/dri/renderD128".
  static base::Result<GpuDevice> open(const std::string& render_node);
  // The first render node under /dev/dri that opens, or an error when none does.
  static base::Result<GpuDevice> open_default();

  bool empty() const { return !ref_; }
  AVBufferRef* ref() const { return ref_.get(); }  // borrowed
  const std::string& render_node() const { return render_node_; }
  // The driver's vendor text, empty when it reports none.
  const std::string& vendor() const { return vendor_; }

 private:
  std::shared_ptr<AVBufferRef> ref_;
  std::string render_node_;
  std::string vendor_;
};

// One NV12 picture: a full-resolution Y plane and a half-resolution interleaved UV plane. The
// planes are only read during the encode call and are never copied when the encoder takes NV12.
struct Nv12Frame {
  const std::uint8_t* y = nullptr;
  std::ptrdiff_t y_stride = 0;
  const std::uint8_t* uv = nullptr;
  std::ptrdiff_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Optional: one byte per 16x16 macroblock, row by row, non-zero where the picture is the same
  // as the one submitted before it. Encoders that can use it (libx264) skip those blocks.
  const std::uint8_t* unchanged_blocks = nullptr;
};

// Macroblocks of a picture: 16x16, the last column and row partial.
inline std::size_t macroblock_columns(std::uint32_t width) { return (std::size_t(width) + 15) / 16; }
inline std::size_t macroblock_rows(std::uint32_t height) { return (std::size_t(height) + 15) / 16; }

// How pictures reach the encoder.
enum class InputPath : std::uint8_t {
  Nv12,        // the caller's planes as they are
  Yuv420p,     // Y as it is, UV split into two planes (encoders without NV12 input)
  GpuSurface,  // uploaded into a VAAPI surface
};

// Everything an encoder context is opened with, kept so that it can be opened again.
struct ContextSettings {
  const AVCodec* codec = nullptr;
  std::uint32_t width = 0;   // even
  std::uint32_t height = 0;  // even
  std::uint32_t fps = 1;
  std::int64_t bit_rate = 0;
  std::int64_t max_rate = 0;
  int buffer_size = 0;
  int gop_size = 0;
  int profile = -99;  // FF_PROFILE_UNKNOWN
  int pix_fmt = -1;   // AVPixelFormat
  int threads = 0;    // slice threads; 0 leaves libavcodec's default (one per core for libx264)
  std::vector<std::pair<std::string, std::string>> options;  // encoder private options
};

struct X264Session;

// The libavcodec side of the encoder and the objects reused for every picture.
struct Transform {
  ContextSettings settings;
  AVCodecContext* context = nullptr;
  AVBufferRef* hw_frames = nullptr;  // VAAPI surface pool, GpuSurface input only
  AVFrame* frame = nullptr;          // describes the caller's planes
  AVFrame* hw_frame = nullptr;       // GpuSurface input only
  AVPacket* packet = nullptr;
  AVBufferRef* plane_owner = nullptr;  // stands in for the caller's planes (see encoder.cpp)
  std::vector<std::uint8_t> chroma;    // U and V planes for Yuv420p input
  InputPath input = InputPath::Nv12;
  bool runtime_bitrate = false;  // the encoder applies bitrate changes while it runs
  // The encoder cannot be told to make a key frame (SVT-AV1 in low-delay mode): a fresh context,
  // whose first picture is one, replaces it after the pictures already given are drained.
  bool reopen_for_key_frame = false;
  // Pictures given to the current context. SVT-AV1 cannot close a stream it was given no
  // picture of (it waits forever for the stream's end), so it gets a blank one first.
  std::uint64_t submitted = 0;
  bool picture_before_close = false;
  // libx264 is driven directly instead of through `context`, so that each picture can tell it
  // which macroblocks did not change (libavcodec has no way to pass that on).
  std::unique_ptr<X264Session> x264;

  bool opened() const { return context || x264; }

  Transform();
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;
  ~Transform();
};

// Opens `t.context` from `t.settings` (and `t.hw_frames` for GPU surfaces), replacing any context
// it holds, and allocates the reused frame and packet objects on first use. libx264 opens as
// `t.x264` instead, from the same settings and options.
base::Status open_context(Transform& t);

// Applies `t.settings`' bitrate, peak and buffer to the running encoder from the next picture on.
base::Status apply_rate(Transform& t);

// The slice threads the opened encoder runs with.
int opened_threads(const Transform& t);

class FfmpegEncoder;
namespace testing {
void push_pending(FfmpegEncoder& encoder, gpu_pipeline::EncodedOutput output);
}

class FfmpegEncoder {
 public:
  FfmpegEncoder(std::string name, std::unique_ptr<Transform> transform, GpuDevice device_manager, bool surface_input,
                gpu_pipeline::VideoCodec codec);
  FfmpegEncoder(FfmpegEncoder&&) noexcept;
  FfmpegEncoder& operator=(FfmpegEncoder&&) noexcept;
  ~FfmpegEncoder();  // ends the stream and releases everything

  // Submits one picture with its time stamp (microseconds since the run's start) and returns the
  // oldest access unit not handed out yet, if any; at most one per call, in encoder order. A
  // picture of odd width or height is encoded without its last column or row. A failed call keeps
  // every access unit already produced for later calls.
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> encode(const Nv12Frame& frame, std::uint64_t timestamp_us);
  // Returns the oldest pending access unit, or asks the encoder for one without submitting.
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> drain_output();
  // Makes the next submitted picture a key frame (an IDR picture).
  base::Status request_key_frame();
  // Takes the last unit back out of the stream when it was a repeat (EncodedOutput::repeat) that
  // was handed out last; false otherwise.
  bool withdraw_repeat();

  std::size_t pending_outputs() const { return pending_frames_.size(); }
  std::uint32_t width() const;   // even
  std::uint32_t height() const;  // even

  std::string name;
  std::unique_ptr<Transform> transform;
  GpuDevice device_manager;
  bool surface_input = false;
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;

 private:
  friend void testing::push_pending(FfmpegEncoder&, gpu_pipeline::EncodedOutput);
  base::Status submit(const Nv12Frame& frame, std::uint64_t timestamp_us);
  base::Status submit_x264(const Nv12Frame& frame, std::uint64_t timestamp_us);
  void collect_outputs();
  base::Result<bool> receive_one();
  base::Status reopen();
  void shutdown();

  std::deque<gpu_pipeline::EncodedOutput> pending_frames_;
  bool key_frame_requested_ = false;
};

// The failing call's name and libavcodec's text for the code: "avcodec_open2: Invalid argument (-22)".
std::string av_error_text(std::string_view call, int code);

// True when an H.264 access unit holds an IDR slice (00 00 01 then a NAL header of type 5).
bool h264_has_idr(const std::uint8_t* data, std::size_t size);

}  // namespace encoder
