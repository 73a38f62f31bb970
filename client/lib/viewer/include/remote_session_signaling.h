// The viewer session's signaling part, without the session: its one subscription to the client's
// signaling connection and the queue the host's messages wait in. A message is handled once the
// one before it has settled, whatever became of it, so that nothing overtakes the offer it
// follows; a handler's failure is logged and the queue goes on.
#pragma once

#include <functional>
#include <memory>

#include "async_task.h"
#include "messages/value.h"

namespace app {

class SessionSignaling;
class SignalingSubscription;

class RemoteSessionSignaling {
 public:
  using Handler = std::function<Future<base::Status>(messages::Value)>;

  // Listens in place of an earlier subscription; messages go to onMessage as they come.
  void subscribe(SessionSignaling& signaling, std::function<void(const messages::Value&)> onMessage);
  bool subscribed() const { return subscription_ != nullptr; }
  // Stops delivery at once.
  void cancel();

  // handle(message) runs once everything queued before it has settled; its failure is logged.
  void enqueue(messages::Value message, Handler handle);
  // Ends when everything queued so far has settled.
  Future<void> drained() const { return tail_; }
  // A new queue: what comes next waits for nothing queued before.
  void restart() { tail_ = completedFuture(); }

 private:
  static Future<void> runAfter(Future<void> previous, messages::Value message, Handler handle);

  std::shared_ptr<SignalingSubscription> subscription_;
  Future<void> tail_ = completedFuture();
};

}  // namespace app
