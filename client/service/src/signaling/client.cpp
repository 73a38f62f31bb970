#include "signaling/client.h"

#include "logging/log.h"
#include "signaling/url.h"

namespace signaling {

SignalingClient::SignalingClient(std::string url, std::optional<std::string> token,
                                 std::shared_ptr<gamestream_host::GameStreamApi> gs)
    : signaling_url(std::move(url)),
      access_token(std::move(token)),
      client_id(std::make_shared<AsyncMutex<std::optional<std::string>>>()),
      connection_code(std::make_shared<AsyncMutex<std::optional<std::string>>>()),
      transport_closed(std::make_shared<std::atomic<bool>>(false)),
      gamestream(std::move(gs)) {}

SharedSignalingClient make_shared_client(std::string url, std::optional<std::string> token,
                                         std::shared_ptr<gamestream_host::GameStreamApi> gamestream) {
  return std::make_shared<AsyncMutex<SignalingClient>>(std::move(url), std::move(token), std::move(gamestream));
}

runtime::Task<base::Status> connect(SignalingClient& c) {
  const std::string ws_url = websocket_url(c.signaling_url);
  const std::string url = full_url(c.signaling_url, c.access_token);
  VLOG_INFO(kLogTarget, "Connecting to authenticated signaling server: {}", ws_url);

  // Old tasks stop at their next suspension point without their end actions.
  std::size_t n = c.tasks.size();
  for (auto& t : c.tasks) t.abort();
  c.tasks.clear();
  if (n >= 1) VLOG_INFO(kLogTarget, "Aborted {} old signaling tasks before reconnect", n);
  c.writer_tx.reset();

  // The only suspension point; bounded at 30 s inside (the handle's lock is held meanwhile).
  base::Result<WsHalves> halves = co_await open_websocket(url);
  if (!halves.ok()) co_return base::Err(halves.error());

  VLOG_INFO(kLogTarget, "Connected to signaling server");
  c.transport_closed->store(false);

  auto [writer_tx, writer_rx] = runtime::mpsc::channel<SignalingMessage>(kWriterQueueCapacity);
  auto [publish, incoming] = runtime::broadcast::channel<SignalingMessage>(kIncomingCapacity);
  c.writer_tx = writer_tx;
  c.incoming_rx = std::move(incoming);

  auto ex = co_await boost::asio::this_coro::executor;
  c.tasks.push_back(runtime::spawn(ex, run_reader(std::move(halves->read), std::move(publish), c.client_id,
                                                  c.connection_code, c.transport_closed, c.gamestream)));
  c.tasks.push_back(runtime::spawn(ex, run_writer(std::move(halves->write), std::move(writer_rx), c.transport_closed)));
  c.tasks.push_back(runtime::spawn(ex, run_keepalive(std::move(writer_tx))));
  co_return base::ok();
}

void disconnect(SignalingClient& c) {
  for (auto& t : c.tasks) t.abort();
  c.tasks.clear();
  c.writer_tx.reset();
  c.incoming_rx.reset();
}

runtime::Task<base::Status> send(SignalingClient& c, SignalingMessage message) {
  if (!c.writer_tx) co_return base::ok();
  auto st = co_await c.writer_tx->send(std::move(message));
  if (!st.ok()) co_return base::Err(runtime::kChannelClosed);
  co_return base::ok();
}

runtime::Task<base::Status> send(SharedSignalingClient client, SignalingMessage message) {
  auto g = co_await client->lock();
  co_return co_await send(*g, std::move(message));
}

namespace {
runtime::Task<base::Result<IncomingReceiver>> subscribe_with(SharedSignalingClient shared, const char* missing) {
  auto guard = co_await shared->lock();
  if (!guard->incoming_rx) co_return base::Err(missing);
  co_return guard->incoming_rx->resubscribe();
}
}  // namespace

runtime::Task<base::Result<IncomingReceiver>> subscribe(const SharedSignalingClient& c) {
  return subscribe_with(c, "Signaling receiver was not initialized");
}

runtime::Task<base::Result<IncomingReceiver>> subscribe_priority(const SharedSignalingClient& c) {
  return subscribe_with(c, "Priority signaling receiver was not initialized");
}

}  // namespace signaling
