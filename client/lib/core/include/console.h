// Lines for a developer's console (stdout, flushed at once), apart from the log files.
#pragma once

#include <QString>

namespace app {

// Control characters are escaped, so a peer's text cannot forge a line. Safe from any thread.
void debugPrint(const QString& line);

}  // namespace app
