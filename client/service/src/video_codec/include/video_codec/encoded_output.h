#pragma once
// One encoded access unit as the encoder hands it out.

#include <cstdint>
#include <vector>

namespace gpu_pipeline {

struct EncodedOutput {
  std::vector<std::uint8_t> data;  // one access unit, exactly as the encoder produced it
  std::uint64_t timestamp_us = 0;  // the submitted frame's time stamp
  bool keyframe = false;
};

}  // namespace gpu_pipeline
