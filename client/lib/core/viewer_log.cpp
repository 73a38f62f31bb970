#include "base/excerpt.h"
#include "logging/json_line.h"
#include "logging/log.h"

#include "viewer_log.h"

namespace app::vlog {

std::string peerText(const QString& text, std::size_t max) {
  std::string escaped;
  logging::append_json_string(escaped, base::excerpt(text.toStdString(), max));
  // The quotes append_json_string adds are kept off: the line reads as the text itself.
  if (escaped.size() >= 2) escaped = escaped.substr(1, escaped.size() - 2);
  return escaped;
}

namespace {
void write(logging::Level level, const char* tag, const QString& message) {
  // Through log(): Qt's emit macro hides logging::emit here.
  if (!logging::enabled(level, tag)) return;
  logging::log(level, tag, "{}", message.toStdString());
}
}  // namespace

void fine(const char* tag, const QString& message) { write(logging::Level::Debug, tag, message); }
void info(const char* tag, const QString& message) { write(logging::Level::Info, tag, message); }
void warning(const char* tag, const QString& message) { write(logging::Level::Warn, tag, message); }
void severe(const char* tag, const QString& message) { write(logging::Level::Error, tag, message); }

}  // namespace app::vlog
