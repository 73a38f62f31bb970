#pragma once
// FFmpeg's text for an error code, for the libraries on both sides that call libav*.

#include <string>

namespace media {

// "Invalid data found when processing input"; FFmpeg's own "Error number N occurred" for a code
// it has no text for.
std::string av_error_text(int code);

}  // namespace media
