// GameStream setup calls (/serverinfo, /launch, /cancel) relayed over the signaling connection:
// the strict request builder, the answer's checks, and the correlator that matches each answer
// to its pending request by id and sender.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "async_task.h"

namespace app {

class Clock;

struct GameStreamControlResponse {
  QString fromId;
  QString requestId;
  std::int64_t statusCode = 0;
  QString body;
};

// An argument refused by name, as the wire rules name them ("targetId", "query", ...).
struct NamedArgumentError : ArgumentError {
  NamedArgumentError(std::string argument, const std::string& message)
      : ArgumentError(message), name(std::move(argument)) {}
  std::string name;
};

// A value refused by name, as a result's error: which value, and the text a caller logs.
struct GsRefusal {
  std::string name;
  std::string text;
};
inline base::Err to_err(const GsRefusal& r) { return base::Err(r.text); }

// Query entries in the caller's order, which the wire keeps.
using GameStreamQuery = std::vector<std::pair<QString, QString>>;

inline constexpr int kMaxPendingGameStreamRequests = 16;
inline constexpr qsizetype kMaxGameStreamBodyBytes = 65536;

// A UUID of version 1 to 5 with the RFC 4122 variant, hexadecimal of either case.
bool isUuidWire(const QString& text);

// The request's JSON text, or the refusal of the first rule it breaks.
base::Result<std::string, GsRefusal> buildGameStreamControlRequestMessage(const QString& path,
                                                                          const GameStreamQuery& query,
                                                                          const QString& requestId,
                                                                          const QString& targetId);

// The local host mode's answer, or the refusal that keeps it from being sent.
base::Result<std::string, GsRefusal> buildGameStreamControlResponseMessage(const QString& targetId,
                                                                           const QString& requestId,
                                                                           std::int64_t statusCode,
                                                                           const QString& body);

class GameStreamControlCorrelator : public QObject {
  Q_OBJECT

 public:
  explicit GameStreamControlCorrelator(Clock& clock) : clock_(clock) {}
  ~GameStreamControlCorrelator() override;

  // The caller's pending answer; already the refusal when the correlator refuses the request.
  Future<base::Result<GameStreamControlResponse>> registerRequest(const QString& requestId,
                                                                  const QString& expectedSender,
                                                                  std::chrono::microseconds timeout);
  bool complete(const GameStreamControlResponse& response);
  bool fail(const QString& requestId, base::Err error);
  void failAll(const base::Err& error);
  void close();

  bool isClosed() const { return closed_; }
  int pendingCount() const { return static_cast<int>(pending_.size()); }

 private:
  struct Entry {
    QString expectedSender;
    Promise<base::Result<GameStreamControlResponse>> result;
    std::uint64_t timer = 0;
    std::uint64_t serial = 0;
  };
  Clock& clock_;
  std::map<QString, Entry> pending_;
  std::uint64_t nextSerial_ = 1;
  bool closed_ = false;
};

}  // namespace app
