// The few lines for the person at the terminal; every other line goes through app_log.h.
#pragma once

#include <QString>

namespace app {

// A line the person at the terminal acts on (stderr, flushed at once): the log file that could
// not be opened, where the log is. Control characters are escaped, so a peer's text cannot forge
// a line. Safe from any thread.
void consolePrint(const QString& line);

}  // namespace app
