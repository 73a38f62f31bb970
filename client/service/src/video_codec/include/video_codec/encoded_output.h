#pragma once
// One encoded access unit as the encoder hands it out.

#include <cstdint>

#include "base/default_init.h"

namespace gpu_pipeline {

struct EncodedOutput {
  base::ByteBuffer data;           // one access unit, exactly as the encoder produced it
  std::uint64_t timestamp_us = 0;  // the submitted frame's time stamp
  bool keyframe = false;
  // A copy of the picture before, written without the encoder; one that cannot be delivered can
  // be withdrawn from the stream (GpuPipeline::withdraw_repeat) instead of breaking it.
  bool repeat = false;
};

}  // namespace gpu_pipeline
