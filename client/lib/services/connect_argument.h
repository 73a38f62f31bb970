// "--connect DEVICE_ID [--pin PIN]": once signed in, the program connects to that device of the
// account and opens its remote screen, as the home screen's connect does. For scripted runs.
#pragma once

#include <QStringList>

namespace app {

// Does nothing without "--connect".
void connectFromArguments(const QStringList& arguments);

}  // namespace app
