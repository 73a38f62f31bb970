// Where the app's lines go besides the log service's own levels: a developer's traces into the
// log file, and the few lines for the person at the terminal.
#pragma once

#include <QString>

namespace app {

// A trace ("[Tag] text"): the log file's, at DEBUG under its tag, never the terminal.
void debugPrint(const QString& line);

// A line the person at the terminal acts on (stderr, flushed at once): the log file that could
// not be opened, where the log is. Control characters are escaped, so a peer's text cannot forge
// a line. Safe from any thread.
void consolePrint(const QString& line);

}  // namespace app
