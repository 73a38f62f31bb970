// The runner's own diagnostics files (gamestream-video.log, ldplayer-input-bridge.log): one line
// appended per call, with the local time to the millisecond, in the client's log folder.
#pragma once

#include <string>

namespace runner {

// Any thread. Written only when the client's log folder exists (the client's logger makes it;
// nothing here creates folders), else to stderr. The file is opened for each line (a moved or
// removed file is made anew), and a line is one write.
void AppendRunnerLog(const char* file_name, const std::string& text);

}  // namespace runner
