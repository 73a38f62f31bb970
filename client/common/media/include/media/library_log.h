#pragma once
// FFmpeg's own log lines through this process's log (target "ffmpeg") instead of raw stderr, at
// most a few lines a second: a damaged stream makes FFmpeg write a line per broken macroblock.
// Errors of decoders are also counted, so a decode that wrote one knows its picture is damaged.

#include <cstdint>

namespace media {

// Installs the bridge for the whole process (libav* is shared by everything loaded in it); more
// calls do nothing.
void route_library_log();

// Error lines FFmpeg's decoders wrote since the process started (while the bridge is installed).
std::uint64_t decoder_errors();

}  // namespace media
