#pragma once
// libswscale contexts that spread one picture over slice threads (sws_scale_frame; sws_scale
// keeps to the calling thread), and the reference that lets them take a picture where it lies.

#include <cstdint>

#include "base/result.h"

struct AVBufferRef;
struct SwsContext;

namespace media {

struct ScalerShape {
  int src_width = 0, src_height = 0, src_format = 0;  // AVPixelFormat
  int dst_width = 0, dst_height = 0, dst_format = 0;
  int flags = 0;  // SWS_*
  bool operator==(const ScalerShape&) const = default;
};

// At most four: beyond that the slices cost more to hand out than they save.
unsigned scaler_threads();

// A context of `threads` slice threads; the error names what failed.
base::Result<SwsContext*> make_scaler(const ScalerShape& shape, unsigned threads);

// A reference that frees nothing, for a frame whose planes lie in memory the frame does not own:
// the scaler takes a referenced picture as it is, where it would copy one without a reference
// into a buffer of its own on every call. Null when out of memory.
AVBufferRef* borrowed_buffer();

}  // namespace media
