#pragma once
// Test access to the encoder's queue of produced but not yet handed-out access units.

#include "encoder/encoder.h"

namespace encoder::testing {

// Puts a unit at the back of the queue, as if the encoder had produced it.
void push_pending(FfmpegEncoder& encoder, gpu_pipeline::EncodedOutput output);

}  // namespace encoder::testing
