#include "method_channel.h"

namespace app {

void MethodChannel::setHandler(End end, Handler handler) { handlers_[static_cast<int>(end)] = std::move(handler); }

bool MethodChannel::hasHandler(End end) const { return static_cast<bool>(handlers_[static_cast<int>(end)]); }

void MethodChannel::invoke(End from, const QString& method, const QVariant& argument, Reply reply) {
  End to = from == End::app ? End::runner : End::app;
  // A copy: the handler may replace itself while it runs.
  Handler handler = handlers_[static_cast<int>(to)];
  if (!reply) reply = [](const MethodReply&) {};
  if (!handler) {
    reply({MethodReply::Kind::missingHandler,
           {},
           {},
           QStringLiteral("No handler for method ") + method + QStringLiteral(" on channel ") + name_,
           {}});
    return;
  }
  handler(method, argument, std::move(reply));
}

}  // namespace app
