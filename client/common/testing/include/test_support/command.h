#pragma once
// What a shell command line writes to stdout, for checks against outside tools (ffprobe, jq,
// ffmpeg).

#include <string>

namespace test_support {

// Runs `cmd` through /bin/sh; its whole stdout, empty when it cannot be started.
std::string command_output(const std::string& cmd);

}  // namespace test_support
