#include "media/scaler.h"

#include "media/av_error.h"

#include <fmt/format.h>

#include <string>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace media {

unsigned scaler_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 4 ? 4 : (cores == 0 ? 1 : cores);
}

base::Result<SwsContext*> make_scaler(const ScalerShape& s, unsigned threads) {
  SwsContext* sws = sws_alloc_context();
  if (!sws) return base::Err("sws_alloc_context failed");
  av_opt_set_int(sws, "srcw", s.src_width, 0);
  av_opt_set_int(sws, "srch", s.src_height, 0);
  av_opt_set_int(sws, "src_format", s.src_format, 0);
  av_opt_set_int(sws, "dstw", s.dst_width, 0);
  av_opt_set_int(sws, "dsth", s.dst_height, 0);
  av_opt_set_int(sws, "dst_format", s.dst_format, 0);
  av_opt_set_int(sws, "sws_flags", s.flags, 0);
  av_opt_set_int(sws, "threads", threads, 0);
  if (int r = sws_init_context(sws, nullptr, nullptr); r < 0) {
    sws_freeContext(sws);
    return base::Err(fmt::format("sws_init_context: {}", av_error_text(r)));
  }
  return sws;
}

AVBufferRef* borrowed_buffer() {
  static std::uint8_t placeholder = 0;
  return av_buffer_create(
      &placeholder, 1, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
}

}  // namespace media
