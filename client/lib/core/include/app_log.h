// The app's one logging front end: a level, a tag and a text, sent as Qt messages under the
// tag's category. The runner routes Qt's messages once into the client's log file
// (LogService::receiveQtMessages), where they read "[LEVEL] [tag] text"; without that route they
// reach Qt's console. Safe from any thread; nothing of the app's is needed to log.
//
// Levels: debug, info, warning, error (DEBUG, INFO, WARN, ERROR in the file). A debug line is
// written only when its category is on for debug, which Qt's logging rules decide
// (QT_LOGGING_RULES, qtlogging.ini): a tag's category "velmora.app.<tag>" starts off for debug, a
// tag's trace category "velmora.trace.<tag>" starts on. Info and above start on everywhere.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

class QLoggingCategory;

namespace app::logs {

void debug(const QString& tag, const QString& message);
void info(const QString& tag, const QString& message);
void warning(const QString& tag, const QString& message);
void error(const QString& tag, const QString& message);
// A developer's trace (the router's decisions, the signaling service's steps): a debug line under
// the tag's trace category, so written unless the rules switch it off.
void trace(const QString& tag, const QString& message);

// The category a tag's lines go under (made on first use, kept for the process).
const QLoggingCategory& category(const QString& tag);
const QLoggingCategory& traceCategory(const QString& tag);
// The tag of such a category's name, or empty when it is not one of the app's.
QString tagOf(const char* category);

// Text from peers and servers, escaped and cut (at most `max` bytes of it), so that no line can be
// forged or grow without bound.
std::string peerText(const QString& text, std::size_t max = 200);
// The same, as a line's text.
inline QString quoted(const QString& text) { return QString::fromStdString(peerText(text)); }

}  // namespace app::logs

namespace app {
// A standard string as a line's text.
inline QString text(const std::string& s) { return QString::fromStdString(s); }
}  // namespace app
