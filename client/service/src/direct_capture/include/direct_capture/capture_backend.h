#pragma once
// The in-process capture's platform (the capture loop's backend) and where its frames go.

#include "capture_frames/encoded_frame.h"
#include "capture_frames/frame_channel.h"
#include "capture_loop/backend.h"

namespace direct_capture {

using capture_loop::CaptureBackend;
using capture_loop::make_x11_backend;

// Where encoded frames go; try_send leaves the frame with the caller unless it returns Sent.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual capture_receiver::SendStatus try_send(capture_receiver::EncodedFrame&& frame) = 0;
};

}  // namespace direct_capture
