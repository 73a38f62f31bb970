#include "logging/log.h"
#include "runtime/time.h"
#include "signaling/client.h"

namespace signaling {

runtime::Task<void> run_writer(std::unique_ptr<WsWriteHalf> write, runtime::mpsc::Receiver<SignalingMessage> queue,
                               ClosedFlag transport_closed) {
  for (;;) {
    std::optional<SignalingMessage> message = co_await queue.recv();
    if (!message) co_return;  // every sender is gone
    // Encoding cannot fail for these messages, so the writer has no serialisation error path.
    auto sent = co_await write->send_text(encode_message(*message));
    if (!sent.ok()) {
      transport_closed->store(true);
      VLOG_WARN(kLogTarget, "Signaling WebSocket writer stopped");
      co_return;  // dropping the queue's receiving end loses what is still queued
    }
  }
}

runtime::Task<void> run_keepalive(runtime::mpsc::Sender<SignalingMessage> queue) {
  // Ticks missed while the queue was full fire back to back until the schedule has caught up.
  auto next = runtime::Clock::now();
  for (;;) {
    co_await runtime::sleep_until(next);
    SignalingMessage ping = msg::Ping{};  // named: no aggregate temporary inside a co_await
    auto st = co_await queue.send(std::move(ping));
    if (!st.ok()) co_return;
    next += kKeepaliveInterval;
  }
}

}  // namespace signaling
