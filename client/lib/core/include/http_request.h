// One JSON POST of a service on the client clock: redirects are not followed (a 3xx is a
// status like any other), time-outs come from the client clock, and error texts never carry
// the address's query.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace app {

struct HttpResult {
  int status = 0;  // 0 when no reply came
  QByteArray body;
  std::optional<QString> error;  // a transport failure or time-out; the status is then 0
};

struct HttpPost {
  QString url;
  std::string body;  // JSON
  QList<QPair<QByteArray, QByteArray>> headers;
  std::int64_t connectTimeoutMs = 15000;  // until the request has gone out
  std::int64_t replyTimeoutMs = 15000;    // after that, until the reply has been read
};

class Clock;

// Sends on `http`, its time-outs on `clock`; `done` runs once on this thread's event loop unless
// `context` is gone first.
void postJson(Clock& clock, QNetworkAccessManager& http, const HttpPost& post, QObject* context,
              std::function<void(HttpResult)> done);

// Nothing when credentials may go to `url` (https, or http to a loopback address), else why not.
std::optional<QString> insecureTransport(const QString& url);

}  // namespace app
