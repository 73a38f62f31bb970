#pragma once
// The input sender in socket mode: a connection to the input helper's seqpacket socket that
// carries one 16-byte input record per message. Owners keep it behind their own lock
// (SharedInputSender) and call one operation at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "input_helper/input_event_record.h"
#include "platform/local_socket.h"

namespace input_sender {

inline constexpr const char* kLogTarget = "velmora_host::input_sender";

// Decides whether the process serving the socket is the one meant; a refused peer is closed.
using PeerCheck = std::function<base::Status(const platform::local_socket::PeerCredentials&)>;

class InputSender {
 public:
  // Not connected. Only root may serve the socket unless `check` says otherwise.
  explicit InputSender(std::filesystem::path socket_path, PeerCheck check = {});
  ~InputSender();
  InputSender(InputSender&&) = default;
  InputSender& operator=(InputSender&&) = default;

  const std::string& pipe_name() const { return name_; }
  bool connected() const { return connected_->load(); }
  std::shared_ptr<std::atomic<bool>> connected_flag() const { return connected_; }

  // Attempt number `attempt` (from 1) of a connect: one open of the socket, no wait. Logs the
  // not-found line on attempts 1, 6, 11, ... and any other failure on every attempt.
  base::Status connect_attempt(std::uint32_t attempt);
  // Closes the connection if there is one and clears `connected`.
  void disconnect();
  // One record as one message. A failure clears `connected` and keeps the connection.
  base::Status send(const input_helper::InputEventRecord& record);

 private:
  std::filesystem::path path_;
  std::string name_;
  PeerCheck check_;
  std::optional<platform::local_socket::Connection> conn_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
};

// A sender with the lock its users share.
struct SharedInputSender {
  explicit SharedInputSender(InputSender s) : sender(std::move(s)) {}
  std::mutex mu;
  InputSender sender;
};

// A wait between attempts; false when the wait was cut short because the caller is stopping.
using Sleep = std::function<bool(std::chrono::milliseconds)>;

// Up to `attempts` attempts 500 ms apart. The lock is held around each single attempt only,
// never across a wait, so a stop that needs the lock gets it within one attempt; `keep_going`
// is asked before every attempt. Errors: "Failed to connect to input pipe after {} attempts",
// or "Connection stopped" when `keep_going` said no or a wait was cut short.
base::Status connect_shared(SharedInputSender& shared, std::uint32_t attempts, const Sleep& sleep,
                            const std::function<bool()>& keep_going);

}  // namespace input_sender
