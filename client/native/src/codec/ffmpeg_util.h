#pragma once
extern "C" {
#include <libavutil/error.h>
}
#include <fmt/format.h>

#include <string>

namespace velmora_native::codec {

// FFmpeg's text for an error code, with the code: "Invalid data found when processing input (-1094995529)".
inline std::string av_text(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, buf, sizeof buf);
  return fmt::format("{} ({})", buf, rc);
}

}  // namespace velmora_native::codec
