#pragma once
// The worker's one signaling connection: the handle, connect, send and the subscriptions, and
// the three tasks that serve the socket (reader, writer, keepalive).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gamestream_api/gamestream_api.h"
#include "runtime/broadcast.h"
#include "runtime/mpsc.h"
#include "runtime/task.h"
#include "runtime/async_mutex.h"
#include "signaling/transport.h"
#include "messages/signaling.h"

namespace signaling {

inline constexpr const char* kLogTarget = "velmora_host::signaling";
inline constexpr std::size_t kWriterQueueCapacity = 100;
inline constexpr std::size_t kIncomingCapacity = 128;
inline constexpr std::chrono::seconds kKeepaliveInterval{25};
// With no frame from the server for this long the transport counts as closed.
inline constexpr std::chrono::seconds kServerSilenceLimit{60};

using runtime::AsyncMutex;
using TextCell = std::shared_ptr<AsyncMutex<std::optional<std::string>>>;
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
using IncomingReceiver = runtime::broadcast::Receiver<SignalingMessage>;

struct SignalingClient {
  SignalingClient(std::string signaling_url, std::optional<std::string> access_token,
                  std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host());

  std::string signaling_url;
  std::optional<std::string> access_token;
  std::vector<runtime::JoinHandle<void>> tasks;  // reader, writer, keepalive
  TextCell client_id;
  TextCell connection_code;
  ClosedFlag transport_closed;
  std::optional<runtime::mpsc::Sender<SignalingMessage>> writer_tx;
  std::optional<IncomingReceiver> incoming_rx;  // never read; keeps the broadcast open
  // Told the server's id of this host on each registration.
  std::shared_ptr<gamestream_host::GameStreamApi> gamestream;
};

// The owner's form: one asynchronous mutex, shared by reference counting.
using SharedSignalingClient = std::shared_ptr<AsyncMutex<SignalingClient>>;
SharedSignalingClient make_shared_client(
    std::string signaling_url, std::optional<std::string> access_token,
    std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host());

// The caller holds the handle's mutex for the whole call. Starts the three tasks on the calling
// task's run time.
runtime::Task<base::Status> connect(SignalingClient& client);
// Ends the connection: the reader, writer and keep-alive tasks are aborted (without their end
// actions, so the transport is not reported closed) and the socket goes with them; later sends
// are dropped as before a connect.
void disconnect(SignalingClient& client);
// Queues the message for the writer (waits while 100 are queued); "channel closed" when the
// writer has ended. Before a successful connect the message is dropped and success reported.
runtime::Task<base::Status> send(SignalingClient& client, SignalingMessage message);
// The same with the handle's mutex held for this send alone.
runtime::Task<base::Status> send(SharedSignalingClient client, SignalingMessage message);
// A new receiver of the current incoming broadcast; each locks the handle's mutex itself.
runtime::Task<base::Result<IncomingReceiver>> subscribe(const SharedSignalingClient& client);
runtime::Task<base::Result<IncomingReceiver>> subscribe_priority(const SharedSignalingClient& client);

runtime::Task<void> run_reader(std::unique_ptr<WsReadHalf> read, runtime::broadcast::Sender<SignalingMessage> publish,
                               TextCell client_id, TextCell connection_code, ClosedFlag transport_closed,
                               std::shared_ptr<gamestream_host::GameStreamApi> gamestream);
runtime::Task<void> run_writer(std::unique_ptr<WsWriteHalf> write, runtime::mpsc::Receiver<SignalingMessage> queue,
                               ClosedFlag transport_closed);
runtime::Task<void> run_keepalive(runtime::mpsc::Sender<SignalingMessage> queue);

// The log form of a frame that did not decode: its length and an excerpt of at most 64 bytes in
// which string contents and digits are masked (keys and punctuation stay readable).
std::string masked_excerpt(std::string_view frame);

}  // namespace signaling
