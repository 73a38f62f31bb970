// The runner's video pipeline for one decode session: the decoder (libavcodec on a VAAPI render
// node, or the software backend tests select) and the presenter that turns its pictures, or the
// CPU fallback's BGRA frames, into the shared BGRA surface the UI shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "annex_b.h"
#include "runner_calls.h"

struct AVFrame;
struct SwsContext;

namespace media {
class VideoDecoder;
}

namespace runner {

// The largest compressed unit and picture side the video path takes, as the native library.
inline constexpr std::size_t kMaxAccessUnitBytes = app::kMaxVideoFrameBytes;
inline constexpr std::int64_t kMaxPictureSide = 16384;
inline constexpr bool PictureSizeOk(std::int64_t w, std::int64_t h) {
  return w >= 1 && w <= kMaxPictureSide && h >= 1 && h <= kMaxPictureSide;
}

enum class DecodeStatus { kFrame = 0, kNeedMoreInput = 1, kStreamChanged = 2, kDeviceLost = 3, kError = 4 };
const char* DecodeStatusWord(DecodeStatus status);

// One BGRA picture in memory: a surface of the presenter's pool, or the CPU fallback's own
// buffer; frames share it.
struct BgraSurface {
  std::shared_ptr<std::uint8_t[]> pixels;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int stride = 0;
};

// A published picture: holds its own reference, so it stays valid after the presenter moved on
// to another surface or size. `shared_handle` names the surface set of one size.
struct GameStreamGpuFrame {
  std::shared_ptr<const BgraSurface> surface;
  std::uint64_t shared_handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kError;
  std::shared_ptr<GameStreamGpuFrame> frame;
  std::string error;
  // kError of this unit alone (its bitstream, or a picture larger than the session's): the
  // decoder is intact and a key frame restarts the stream.
  bool unit_only = false;
};

// "h264", "h265", "av1" for the codec numbers 1, 256, 512; else "unknown".
const char* CodecName(std::uint32_t codec);

// The software backend runs the decoder's logic without a render node (tests, CI):
// VELMORA_GS_SOFTWARE_DECODER=1.
bool SoftwareBackendSelected();
// Tests: the next `count` decodes report a lost device.
void InjectDeviceLoss(int count);

class FramePresenter;

// The decoding half of the pipeline.
class GpuDecoder {
 public:
  explicit GpuDecoder(FramePresenter& presenter);
  ~GpuDecoder();
  bool InitGpuDecoder(std::uint32_t codec, std::string& error);
  void SetFrameRate(std::uint32_t fps);
  // `summary`: the caller's InspectAnnexB of these bytes, when it made one already.
  DecodeResult SubmitAccessUnit(const std::uint8_t* bytes, std::size_t length, bool key_frame,
                                const AnnexBSummary* summary = nullptr);
  void ShutdownDecoder();
  // The diagnostics line of the worker's first unit: the decoder's mode and the FFmpeg results of
  // the unit's input and last output call.
  std::string FirstUnitLine(DecodeStatus status) const;
  // "VAAPI" or "SOFTWARE" once initialised.
  const std::string& backend() const { return backend_; }

 private:
  FramePresenter& presenter_;
  std::unique_ptr<media::VideoDecoder> decoder_;
  std::string backend_;
  std::uint32_t codec_ = 0;
  std::uint32_t fps_ = 60;
  std::int64_t next_sample_time_ = 0;  // 100 ns units
  bool awaiting_first_unit_ = true;
  std::uint32_t output_calls_ = 0;
};

// The presenter: shared BGRA surfaces, pooled per size; a new size gives a new handle.
class FramePresenter {
 public:
  // `limit_to_size`: the decoder refuses pictures larger than width x height, a session's
  // negotiated size, before anything of their size is allocated.
  static std::unique_ptr<FramePresenter> Create(std::uint32_t width, std::uint32_t height, std::string& error, int fps,
                                                bool limit_to_size = false);
  ~FramePresenter();

  bool EnsureSharedTexture(std::uint32_t width, std::uint32_t height, std::string& error);
  // One decoded picture (NV12 or I420) into a shared surface, colours after the stream's
  // matrix and range.
  DecodeResult ConvertPicture(const AVFrame* picture);
  // A CPU fallback frame: the surface takes the buffer itself, no copy.
  DecodeResult UploadBgra(std::shared_ptr<std::uint8_t[]> bytes, std::size_t length, std::uint32_t width,
                          std::uint32_t height);
  std::shared_ptr<GameStreamGpuFrame> MakeGpuFrame();

  GpuDecoder& decoder() { return decoder_; }
  std::uint32_t decoder_width() const { return decoder_width_; }
  std::uint32_t decoder_height() const { return decoder_height_; }
  std::uint64_t shared_handle() const { return shared_handle_; }

 private:
  friend class GpuDecoder;
  FramePresenter();
  // A surface of the current size no frame holds any more, or a new one while the pool has
  // fewer than kPoolSize; null when every one is held (or memory ran out).
  std::shared_ptr<BgraSurface> FreeSurface();
  static constexpr std::size_t kPoolSize = 8;

  GpuDecoder decoder_;
  std::uint32_t decoder_width_ = 0, decoder_height_ = 0;
  std::uint32_t limit_width_ = 0, limit_height_ = 0;  // 0: any picture size
  std::vector<std::shared_ptr<BgraSurface>> pool_;
  std::shared_ptr<BgraSurface> current_;
  std::uint64_t shared_handle_ = 0;
  std::uint32_t shared_width_ = 0, shared_height_ = 0;
  SwsContext* sws_ = nullptr;
  int sws_format_ = -1, sws_w_ = 0, sws_h_ = 0, sws_matrix_ = -1, sws_range_ = -1;
};

}  // namespace runner
