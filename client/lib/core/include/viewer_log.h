// Log lines of the app's services under their tags ("SignalingService", "DeviceService",
// "RemoteSession", "ConnectionManager", ...), through the structured logger, whose records reach
// the log file as the app's other lines do: info, warning and severe as INFO, WARN and ERROR;
// fine is not written. Texts from peers and servers are logged escaped and cut, so no line can be forged
// or grow without bound.
#pragma once

#include <QString>

#include <string>

namespace app::vlog {

std::string peerText(const QString& text, std::size_t max = 200);
// The same, as a line's text.
inline QString quoted(const QString& text) { return QString::fromStdString(peerText(text)); }

void fine(const char* tag, const QString& message);
void info(const char* tag, const QString& message);
void warning(const char* tag, const QString& message);
void severe(const char* tag, const QString& message);

}  // namespace app::vlog
