#include "gamestream_control.h"

#include <QRegularExpression>

#include "messages/writer.h"
#include "clock.h"
#include "messages/app_signaling.h"

namespace app {
namespace {

constexpr const char* kCorrelatorClosed = "GameStream control correlator is closed";

const QRegularExpression& uuidWirePattern() {
  static const QRegularExpression re(
      QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$"));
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

}  // namespace

bool isUuidWire(const QString& text) { return uuidWirePattern().match(text).hasMatch(); }

base::Result<std::string, GsRefusal> buildGameStreamControlRequestMessage(const QString& path,
                                                                          const GameStreamQuery& query,
                                                                          const QString& requestId,
                                                                          const QString& targetId) {
  if (targetId.isEmpty()) return GsRefusal{"targetId", "must not be empty"};
  if (!isUuidWire(requestId)) return GsRefusal{"requestId", "must be a UUID"};
  if (path != "/serverinfo" && path != "/launch" && path != "/cancel")
    return GsRefusal{"path", "is not a setup RPC path"};
  if (query.size() > 16) return GsRefusal{"query", "has too many entries"};
  qsizetype total = 0;
  for (const auto& [key, value] : query) {
    qsizetype keyBytes = utf8Length(key);
    qsizetype valueBytes = utf8Length(value);
    if (keyBytes > 64 || !queryKeyPattern().match(key).hasMatch()) return GsRefusal{"query", "contains an invalid key"};
    if (valueBytes > 2048 || hasControlCharacter(value)) return GsRefusal{"query", "contains an invalid value"};
    total += keyBytes + valueBytes;
    if (total > 8192) return GsRefusal{"query", "is too large"};
  }
  signaling::app::GameStreamControlRequest message{
      targetId.toStdString(), requestId.toStdString(), path.toStdString(), {}};
  message.query.reserve(query.size());
  for (const auto& [key, value] : query) message.query.emplace_back(key.toStdString(), value.toStdString());
  return signaling::app::encode_app_message(message);
}

base::Result<std::string, GsRefusal> buildGameStreamControlResponseMessage(const QString& targetId,
                                                                           const QString& requestId,
                                                                           std::int64_t statusCode,
                                                                           const QString& body) {
  if (targetId.isEmpty() || !isUuidWire(requestId)) return GsRefusal{"", "Invalid GameStream control response route"};
  if (statusCode < 100 || statusCode > 599) return GsRefusal{"statusCode", "must be 100..599"};
  if (utf8Length(body) > kMaxGameStreamBodyBytes) return GsRefusal{"body", "exceeds 64 KiB"};
  return signaling::app::encode_app_message(signaling::msg::GameStreamControlResponse{
      targetId.toStdString(), {}, requestId.toStdString(), static_cast<std::uint16_t>(statusCode), body.toStdString()});
}

// A request still waiting ends here: its caller's step is not left suspended for good.
GameStreamControlCorrelator::~GameStreamControlCorrelator() {
  failAll(base::Err(base::ErrorKind::cancelled, "GameStream control request cancelled"));
}

Future<base::Result<GameStreamControlResponse>> GameStreamControlCorrelator::registerRequest(
    const QString& requestId, const QString& expectedSender, std::chrono::microseconds timeout) {
  if (closed_) return failedStep<GameStreamControlResponse>(base::Err(kCorrelatorClosed));
  if (pending_.count(requestId))
    return failedStep<GameStreamControlResponse>(base::Err("Duplicate GameStream control request id"));
  if (static_cast<int>(pending_.size()) >= kMaxPendingGameStreamRequests)
    return failedStep<GameStreamControlResponse>(base::Err("Too many pending GameStream control requests"));
  Promise<base::Result<GameStreamControlResponse>> result;
  std::uint64_t serial = nextSerial_++;
  std::int64_t ms = (timeout.count() + 999) / 1000;
  std::uint64_t timer = clock_.callLater(ms, this, [this, requestId, serial, ms] {
    auto it = pending_.find(requestId);
    if (it == pending_.end() || it->second.serial != serial) return;
    Promise<base::Result<GameStreamControlResponse>> r = it->second.result;
    pending_.erase(it);
    (void)ms;
    r.resolve(base::Err(base::ErrorKind::timed_out, "GameStream control request timed out"));
  });
  pending_.emplace(requestId, Entry{expectedSender, result, timer, serial});
  return result.future();
}

bool GameStreamControlCorrelator::complete(const GameStreamControlResponse& response) {
  auto it = pending_.find(response.requestId);
  if (it == pending_.end()) return false;
  if (response.fromId != it->second.expectedSender) return false;
  Entry entry = std::move(it->second);
  pending_.erase(it);
  clock_.cancel(entry.timer);
  entry.result.resolve(base::Result<GameStreamControlResponse>(response));
  return true;
}

bool GameStreamControlCorrelator::fail(const QString& requestId, base::Err error) {
  auto it = pending_.find(requestId);
  if (it == pending_.end()) return false;
  Entry entry = std::move(it->second);
  pending_.erase(it);
  clock_.cancel(entry.timer);
  entry.result.resolve(std::move(error));
  return true;
}

void GameStreamControlCorrelator::failAll(const base::Err& error) {
  auto taken = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : taken) {
    clock_.cancel(entry.timer);
    entry.result.resolve(error);
  }
}

void GameStreamControlCorrelator::close() {
  if (closed_) return;
  closed_ = true;
  failAll(base::Err(kCorrelatorClosed));
}

}  // namespace app
