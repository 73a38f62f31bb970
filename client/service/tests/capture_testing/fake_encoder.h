#pragma once
// Test support: an encoder that records what it is given and answers one small unit per picture.

#include <memory>
#include <mutex>
#include <vector>

#include "gpu_pipeline/frame_encoder.h"

namespace capture_testing {

struct FakeEncoderLog {
  std::mutex mu;
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint8_t> last_y;   // luma plane of the last picture, tightly packed
  std::vector<std::uint8_t> last_uv;  // its chroma plane, tightly packed
  // Unchanged-block flags: pictures that came with them, blocks flagged, and flagged blocks whose
  // pixels differ from the picture before (each one a picture the viewer would not be shown).
  int pictures_with_blocks = 0;
  std::uint64_t blocks_flagged = 0, blocks_total = 0, flagged_but_changed = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t bitrate = 0, fps = 0;
  int key_requests = 0;
};

gpu_pipeline::EncoderFactory fake_encoder_factory(std::shared_ptr<FakeEncoderLog> log, bool hardware = true);

}  // namespace capture_testing
