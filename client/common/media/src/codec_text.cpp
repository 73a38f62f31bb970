#include <fmt/format.h>

#include "media/codec.h"
#include "media/av_error.h"

namespace media {

std::string_view lower_text(Codec c) noexcept {
  switch (c) {
    case Codec::H264: return "h264";
    case Codec::H265: return "h265";
    case Codec::VP8: return "vp8";
    case Codec::VP9: return "vp9";
    case Codec::AV1: return "av1";
  }
  return "?";
}

std::string_view debug_text(Codec c) noexcept {
  switch (c) {
    case Codec::H264: return "H264";
    case Codec::H265: return "H265";
    case Codec::VP8: return "VP8";
    case Codec::VP9: return "VP9";
    case Codec::AV1: return "AV1";
  }
  return "?";
}

std::uint32_t codec_number(Codec c) noexcept {
  switch (c) {
    case Codec::H264: return 1;
    case Codec::H265: return 256;
    case Codec::AV1: return 512;
    default: return 0;
  }
}

std::optional<Codec> codec_from_number(std::uint32_t number) noexcept {
  for (Codec c : kNumberedCodecs)
    if (codec_number(c) == number) return c;
  return std::nullopt;
}

std::string av_text(int rc) { return fmt::format("{} ({})", av_error_text(rc), rc); }

void log_to(const LogFn& log, logging::Level level, const std::string& line) {
  if (log) {
    log(level, line);
    return;
  }
  if (logging::enabled(level, kLogTarget)) logging::write(level, kLogTarget, line);
}

}  // namespace media
