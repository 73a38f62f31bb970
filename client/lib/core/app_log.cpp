#include "base/excerpt.h"
#include "logging/json_line.h"

#include "app_log.h"

#include <QHash>
#include <QLoggingCategory>

#include <cstring>
#include <memory>
#include <mutex>

namespace app::logs {
namespace {

// The marks of the app's categories: Qt's and QML's own debug messages are never written, the
// app's are when their category is on.
constexpr char kMark[] = "velmora.app.";
constexpr char kTraceMark[] = "velmora.trace.";

// A category with the name it points to: Qt's registry keeps the pointer, so both live for the
// process.
struct Named {
  Named(QByteArray n, QtMsgType from) : name(std::move(n)), category(name.constData(), from) {}
  QByteArray name;
  QLoggingCategory category;
};

struct Registry {
  std::mutex mu;
  QHash<QString, Named*> app, traces;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: lines are logged until the process ends
  return *r;
}

const QLoggingCategory& named(QHash<QString, Named*>& in, const char* mark, const QString& tag, QtMsgType from) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Named*& n = in[tag];
  if (n == nullptr) n = new Named(QByteArray(mark) + tag.toUtf8(), from);
  return n->category;
}

void send(const QLoggingCategory& category, QtMsgType type, const QString& message) {
  if (!category.isEnabled(type)) return;
  QMessageLogContext context(nullptr, 0, nullptr, category.categoryName());
  qt_message_output(type, context, message);
}

}  // namespace

const QLoggingCategory& category(const QString& tag) { return named(registry().app, kMark, tag, QtInfoMsg); }

const QLoggingCategory& traceCategory(const QString& tag) {
  return named(registry().traces, kTraceMark, tag, QtDebugMsg);
}

QString tagOf(const char* name) {
  if (name == nullptr) return {};
  for (const char* mark : {kMark, kTraceMark}) {
    const std::size_t n = std::strlen(mark);
    if (std::strncmp(name, mark, n) == 0) return QString::fromUtf8(name + n);
  }
  return {};
}

void debug(const QString& tag, const QString& message) { send(category(tag), QtDebugMsg, message); }
void info(const QString& tag, const QString& message) { send(category(tag), QtInfoMsg, message); }
void warning(const QString& tag, const QString& message) { send(category(tag), QtWarningMsg, message); }
void error(const QString& tag, const QString& message) { send(category(tag), QtCriticalMsg, message); }
void trace(const QString& tag, const QString& message) { send(traceCategory(tag), QtDebugMsg, message); }

std::string peerText(const QString& text, std::size_t max) {
  std::string escaped;
  logging::append_json_string(escaped, base::excerpt(text.toStdString(), max));
  // The quotes append_json_string adds are kept off: the line reads as the text itself.
  if (escaped.size() >= 2) escaped = escaped.substr(1, escaped.size() - 2);
  return escaped;
}

}  // namespace app::logs
