#include "services/gamestream_control.h"

#include <QRegularExpression>

#include "messages/writer.h"
#include "services/clock.h"

namespace app {
namespace {

const QRegularExpression& uuidWirePattern() {
  static const QRegularExpression re(QStringLiteral(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$"));
  return re;
}

const QRegularExpression& queryKeyPattern() {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]+$"));
  return re;
}

bool hasControlCharacter(const QString& s) {
  for (QChar c : s) {
    ushort u = c.unicode();
    if (u <= 0x1f || (u >= 0x7f && u <= 0x9f)) return true;
  }
  return false;
}

qsizetype utf8Length(const QString& s) { return s.toUtf8().size(); }

void writeString(messages::Writer& w, const QString& s) { w.string(s.toStdString()); }

}  // namespace

bool isUuidWire(const QString& text) { return uuidWirePattern().match(text).hasMatch(); }

std::variant<std::string, AppError> buildGameStreamControlRequestMessage(const QString& path,
                                                                         const GameStreamQuery& query,
                                                                         const QString& requestId,
                                                                         const QString& targetId) {
  if (targetId.isEmpty()) return AppError::argument("targetId", "must not be empty");
  if (!isUuidWire(requestId)) return AppError::argument("requestId", "must be a UUID");
  if (path != "/serverinfo" && path != "/launch" && path != "/cancel")
    return AppError::argument("path", "is not a setup RPC path");
  if (query.size() > 16) return AppError::argument("query", "has too many entries");
  qsizetype total = 0;
  for (const auto& [key, value] : query) {
    qsizetype keyBytes = utf8Length(key);
    qsizetype valueBytes = utf8Length(value);
    if (keyBytes > 64 || !queryKeyPattern().match(key).hasMatch())
      return AppError::argument("query", "contains an invalid key");
    if (valueBytes > 2048 || hasControlCharacter(value)) return AppError::argument("query", "contains an invalid value");
    total += keyBytes + valueBytes;
    if (total > 8192) return AppError::argument("query", "is too large");
  }
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("GameStreamControlRequest");
  w.key("payload");
  w.begin_object();
  w.key("target_id");
  writeString(w, targetId);
  w.key("request_id");
  writeString(w, requestId);
  w.key("path");
  writeString(w, path);
  w.key("query");
  w.begin_object();
  for (const auto& [key, value] : query) {
    w.key(key.toStdString());
    writeString(w, value);
  }
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

std::variant<std::string, AppError> buildGameStreamControlResponseMessage(const QString& targetId,
                                                                          const QString& requestId,
                                                                          std::int64_t statusCode,
                                                                          const QString& body) {
  if (targetId.isEmpty() || !isUuidWire(requestId))
    return AppError::argument(QString(), "Invalid GameStream control response route");
  if (statusCode < 100 || statusCode > 599) return AppError::argument("statusCode", "must be 100..599");
  if (utf8Length(body) > kMaxGameStreamBodyBytes) return AppError::argument("body", "exceeds 64 KiB");
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("GameStreamControlResponse");
  w.key("payload");
  w.begin_object();
  w.key("target_id");
  writeString(w, targetId);
  w.key("request_id");
  writeString(w, requestId);
  w.key("status_code");
  w.i64(statusCode);
  w.key("body");
  writeString(w, body);
  w.end_object();
  w.end_object();
  return out;
}

GameStreamControlCorrelator::~GameStreamControlCorrelator() {
  for (auto& [id, entry] : pending_) Clock::instance().cancel(entry.timer);
}

Pending<GameStreamControlResponse> GameStreamControlCorrelator::registerRequest(const QString& requestId,
                                                                                const QString& expectedSender,
                                                                                std::chrono::microseconds timeout) {
  Pending<GameStreamControlResponse> result;
  if (closed_) {
    result.fail(AppError::state("GameStream control correlator is closed"));
    return result;
  }
  if (pending_.count(requestId)) {
    result.fail(AppError::state("Duplicate GameStream control request id"));
    return result;
  }
  if (static_cast<int>(pending_.size()) >= kMaxPendingGameStreamRequests) {
    result.fail(AppError::state("Too many pending GameStream control requests"));
    return result;
  }
  std::uint64_t serial = nextSerial_++;
  std::int64_t ms = (timeout.count() + 999) / 1000;
  std::uint64_t timer = Clock::instance().callLater(ms, this, [this, requestId, serial, ms] {
    auto it = pending_.find(requestId);
    if (it == pending_.end() || it->second.serial != serial) return;
    Pending<GameStreamControlResponse> r = it->second.result;
    pending_.erase(it);
    r.fail(AppError::timeout("GameStream control request timed out", ms));
  });
  pending_.emplace(requestId, Entry{expectedSender, result, timer, serial});
  return result;
}

bool GameStreamControlCorrelator::complete(const GameStreamControlResponse& response) {
  auto it = pending_.find(response.requestId);
  if (it == pending_.end()) return false;
  if (response.fromId != it->second.expectedSender) return false;
  Entry entry = std::move(it->second);
  pending_.erase(it);
  Clock::instance().cancel(entry.timer);
  entry.result.succeed(response);
  return true;
}

bool GameStreamControlCorrelator::fail(const QString& requestId, const AppError& error) {
  auto it = pending_.find(requestId);
  if (it == pending_.end()) return false;
  Entry entry = std::move(it->second);
  pending_.erase(it);
  Clock::instance().cancel(entry.timer);
  entry.result.fail(error);
  return true;
}

void GameStreamControlCorrelator::failAll(const AppError& error) {
  auto taken = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : taken) {
    Clock::instance().cancel(entry.timer);
    entry.result.fail(error);
  }
}

void GameStreamControlCorrelator::close() {
  if (closed_) return;
  closed_ = true;
  failAll(AppError::state("GameStream control correlator is closed"));
}

}  // namespace app
