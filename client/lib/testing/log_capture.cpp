// Before Qt: its keywords would rewrite names in the logging headers.
#include "logging/setup.h"

#include "log_capture.h"

#include <QLoggingCategory>

#include <atomic>
#include <memory>
#include <mutex>

#include "app_log.h"

namespace app::testing {
namespace {

struct Captured {
  std::mutex mu;
  bool on = false;
  QStringList lines;
  std::atomic<QtMessageHandler> before{nullptr};
  void add(QString line) {
    std::lock_guard lock(mu);
    if (on) lines.append(std::move(line));
  }
};
Captured captured;

void captureQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString tag = logs::tagOf(context.category);
  if (!tag.isEmpty()) captured.add(tag + QStringLiteral(": ") + message);
  if (QtMessageHandler before = captured.before.load()) before(type, context, message);
}

// The structured logger's records (the libraries below the app), every level.
class CapturedRecords final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    captured.add(QString::fromUtf8(msg.logger_name.data(), static_cast<qsizetype>(msg.logger_name.size())) +
                 QStringLiteral(": ") +
                 QString::fromUtf8(msg.payload.data(), static_cast<qsizetype>(msg.payload.size())));
  }
  void flush_() override {}
};

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard lock(captured.mu);
    captured.on = true;
    captured.lines.clear();
  }
  captured.before = qInstallMessageHandler(captureQtMessage);
  // The app's debug lines too.
  QLoggingCategory::setFilterRules(QStringLiteral("velmora.app.*.debug=true"));
  logging::set_filter(logging::Filter::parse("trace").value());
  logging::set_sinks({std::make_shared<CapturedRecords>()});
}

LogCapture::~LogCapture() {
  logging::set_sinks({});
  QLoggingCategory::setFilterRules({});
  qInstallMessageHandler(captured.before.exchange(nullptr));
  std::lock_guard lock(captured.mu);
  captured.on = false;
  captured.lines.clear();
}

QStringList LogCapture::lines() const {
  std::lock_guard lock(captured.mu);
  return captured.lines;
}

int LogCapture::count(const QString& part) const {
  int n = 0;
  for (const QString& l : lines())
    if (l.contains(part)) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(captured.mu);
  captured.lines.clear();
}

}  // namespace app::testing
