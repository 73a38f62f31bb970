#include "http_request.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <memory>

#include "clock.h"
#include "web/url.h"

namespace app {

std::optional<QString> insecureTransport(const QString& url) {
  auto parsed = web::Url::parse(url.toStdString());
  if (!parsed) return QString::fromStdString(std::string(parsed.error()));
  auto secure = web::require_secure_transport(*parsed);
  if (!secure) return QString::fromStdString(std::string(secure.error()));
  return std::nullopt;
}

void postJson(Clock& clock, QNetworkAccessManager& http, const HttpPost& post, QObject* context,
              std::function<void(HttpResult)> done) {
  QNetworkRequest request{QUrl(post.url)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [name, value] : post.headers) request.setRawHeader(name, value);
  QNetworkReply* reply = http.post(request, QByteArray::fromStdString(post.body));

  struct State {
    std::uint64_t timer = 0;
    bool sent = false;
    bool timedOut = false;
    std::function<void(HttpResult)> done;
  };
  auto state = std::make_shared<State>();
  state->done = std::move(done);
  QPointer<QObject> guard(context);
  const QString shown = QString::fromStdString(web::strip_query(post.url.toStdString()));
  const QString full = QUrl(post.url).toString();

  auto arm = [&clock, state, reply](std::int64_t ms) {
    if (state->timer) clock.cancel(state->timer);
    state->timer = clock.callLater(ms, reply, [state, reply] {
      state->timer = 0;
      state->timedOut = true;
      reply->abort();
    });
  };
  arm(post.connectTimeoutMs);
  std::int64_t replyTimeout = post.replyTimeoutMs;
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [state, arm, replyTimeout](qint64 sent, qint64 total) {
    if (state->sent || sent < total) return;
    state->sent = true;
    arm(replyTimeout);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [&clock, state, reply, guard, shown, full, hadContext = context != nullptr] {
                     if (state->timer) clock.cancel(state->timer);
                     reply->deleteLater();
                     if (hadContext && guard.isNull()) return;
                     HttpResult result;
                     QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     if (!state->timedOut && status.isValid() && status.toInt() > 0) {
                       result.status = status.toInt();
                       result.body = reply->readAll();
                     } else if (state->timedOut) {
                       result.error = QStringLiteral("Request to ") + shown + QStringLiteral(" timed out");
                     } else {
                       QString text = reply->errorString();
                       text.replace(full, shown);  // Qt names the whole address, query included
                       result.error = text;
                     }
                     state->done(std::move(result));
                   });
}

}  // namespace app
