#include "fake_encoder.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace capture_testing {
namespace {

class FakeEncoder final : public gpu_pipeline::FrameEncoder {
 public:
  FakeEncoder(std::shared_ptr<FakeEncoderLog> log, const gpu_pipeline::EncoderParams& p, bool hw)
      : log_(std::move(log)), codec_(p.codec), hw_(hw) {
    std::lock_guard l(log_->mu);
    log_->width = p.width;
    log_->height = p.height;
    log_->bitrate = p.bitrate_kbps;
    log_->fps = p.fps;
  }
  const std::string& name() const override { return name_; }
  gpu_pipeline::VideoCodec codec() const override { return codec_; }
  bool hardware() const override { return hw_; }
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> encode(const encoder::Nv12Frame& f,
                                                                  std::uint64_t ts) override {
    std::lock_guard l(log_->mu);
    log_->timestamps.push_back(ts);
    if (f.unchanged_blocks && log_->last_y.size() == static_cast<std::size_t>(f.width) * f.height) {
      ++log_->pictures_with_blocks;
      const std::size_t cols = encoder::macroblock_columns(f.width), rows = encoder::macroblock_rows(f.height);
      log_->blocks_total += cols * rows;
      for (std::size_t b = 0; b < cols * rows; ++b) {
        if (!f.unchanged_blocks[b]) continue;
        ++log_->blocks_flagged;
        const std::uint32_t x0 = std::uint32_t(b % cols) * 16, y0 = std::uint32_t(b / cols) * 16;
        const std::uint32_t x1 = std::min(x0 + 16, f.width), y1 = std::min(y0 + 16, f.height);
        bool same = true;
        for (std::uint32_t y = y0; y < y1 && same; ++y) {
          same =
              std::memcmp(log_->last_y.data() + std::size_t(y) * f.width + x0, f.y + y * f.y_stride + x0, x1 - x0) == 0;
          if (same && y % 2 == 0)
            same = std::memcmp(log_->last_uv.data() + std::size_t(y / 2) * f.width + x0,
                               f.uv + (y / 2) * f.uv_stride + x0, x1 - x0) == 0;
        }
        if (!same) ++log_->flagged_but_changed;
      }
    }
    log_->last_y.resize(static_cast<std::size_t>(f.width) * f.height);
    for (std::uint32_t y = 0; y < f.height; ++y)
      std::memcpy(log_->last_y.data() + static_cast<std::size_t>(y) * f.width, f.y + y * f.y_stride, f.width);
    log_->last_uv.resize(static_cast<std::size_t>(f.width) * ((f.height + 1) / 2));
    for (std::uint32_t y = 0; y < (f.height + 1) / 2; ++y)
      std::memcpy(log_->last_uv.data() + static_cast<std::size_t>(y) * f.width, f.uv + y * f.uv_stride, f.width);
    gpu_pipeline::EncodedOutput o;
    o.data = {0, 0, 0, 1, static_cast<std::uint8_t>(key_ ? 0x65 : 0x41)};
    o.keyframe = key_;
    o.timestamp_us = ts;
    key_ = false;
    out_.push_back(std::move(o));
    auto first = std::move(out_.front());
    out_.pop_front();
    return std::optional<gpu_pipeline::EncodedOutput>(std::move(first));
  }
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> drain_output() override {
    if (out_.empty()) return std::optional<gpu_pipeline::EncodedOutput>();
    auto o = std::move(out_.front());
    out_.pop_front();
    return std::optional<gpu_pipeline::EncodedOutput>(std::move(o));
  }
  base::Status set_bitrate(std::uint32_t kbps, bool) override {
    std::lock_guard l(log_->mu);
    log_->bitrate = kbps;
    return base::ok();
  }
  std::uint32_t update_frame_rate(std::uint32_t fps) override {
    std::lock_guard l(log_->mu);
    log_->fps = fps;
    return fps * 20;
  }
  base::Status request_key_frame() override {
    std::lock_guard l(log_->mu);
    ++log_->key_requests;
    key_ = true;
    return base::ok();
  }

 private:
  std::shared_ptr<FakeEncoderLog> log_;
  gpu_pipeline::VideoCodec codec_;
  bool hw_;
  bool key_ = true;
  std::string name_ = "fake encoder";
  std::deque<gpu_pipeline::EncodedOutput> out_;
};

}  // namespace

gpu_pipeline::EncoderFactory fake_encoder_factory(std::shared_ptr<FakeEncoderLog> log, bool hardware) {
  return [log,
          hardware](const gpu_pipeline::EncoderParams& p) -> base::Result<std::unique_ptr<gpu_pipeline::FrameEncoder>> {
    return std::unique_ptr<gpu_pipeline::FrameEncoder>(new FakeEncoder(log, p, hardware));
  };
}

}  // namespace capture_testing
