// The app's log lines: a level, a tag and a text, sent as Qt messages under the tag's category.
// The runner routes Qt's messages once into the client's log file (LogService::receiveQtMessages),
// where they read "[LEVEL] [tag] text"; without that route they reach Qt's console. Safe from
// any thread; nothing of the app's is needed to log.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace app::logs {

// Debug lines are written too, unlike Qt's own debug messages: these carry the app's mark.
void debug(const QString& tag, const QString& message);
void info(const QString& tag, const QString& message);
void warning(const QString& tag, const QString& message);
void error(const QString& tag, const QString& message);

// The category the app's lines go under: the tag behind the app's mark.
QByteArray category(const QString& tag);
// The tag of such a category, or empty when it is not one of the app's.
QString tagOf(const char* category);

}  // namespace app::logs

namespace app {
// A standard string as a line's text.
inline QString text(const std::string& s) { return QString::fromStdString(s); }
}  // namespace app
