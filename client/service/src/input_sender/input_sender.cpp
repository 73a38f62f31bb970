#include "input_sender/input_sender.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace input_sender {

namespace ls = platform::local_socket;

InputSender::InputSender(std::filesystem::path socket_path, PeerCheck check)
    : path_(std::move(socket_path)), name_(path_.string()), check_(std::move(check)) {
  if (!check_) {
    check_ = [](const ls::PeerCredentials& peer) -> base::Status {
      if (peer.uid != 0) return base::Err(fmt::format("peer uid {} is not root", peer.uid));
      return base::ok();
    };
  }
}

InputSender::~InputSender() {
  if (connected_) disconnect();
}

base::Status InputSender::connect_attempt(std::uint32_t attempt) {
  auto conn = ls::connect(path_, ls::Kind::seqpacket);
  if (!conn) {
    if (conn.kind() == base::ErrorKind::not_found) {
      if ((attempt - 1) % 5 == 0) VLOG_INFO(kLogTarget, "[InputSender] Pipe not found yet (attempt {}), waiting...", attempt);
    } else {
      VLOG_WARN(kLogTarget, "[InputSender] Failed to connect (attempt {}): {} (code: Some({}))", attempt, conn.error(),
                conn.os_code());
    }
    return conn.err();
  }
  auto peer = conn->peer_credentials();
  base::Status trusted = peer ? check_(*peer) : base::Status(peer.err());
  if (!trusted) {
    VLOG_WARN(kLogTarget, "Refusing input socket {}: {}", name_, trusted.error());
    return trusted;
  }
  conn_.emplace(std::move(*conn));
  connected_->store(true);
  VLOG_INFO(kLogTarget, "[InputSender] ✓✓✓ CONNECTED to input pipe after {} attempts!", attempt);
  return base::ok();
}

void InputSender::disconnect() {
  conn_.reset();
  connected_->store(false);
}

base::Status InputSender::send(const input_helper::InputEventRecord& record) {
  if (!conn_) return base::Err("Input pipe not connected");
  auto bytes = input_helper::encode(record);
  auto st = conn_->write_all(bytes);
  if (!st) {
    connected_->store(false);
    return st;
  }
  return base::ok();
}

base::Status connect_shared(SharedInputSender& shared, std::uint32_t attempts, const Sleep& sleep,
                            const std::function<bool()>& keep_going) {
  VLOG_INFO(kLogTarget, "[InputSender] Attempting to connect to input pipe: {}", shared.sender.pipe_name());
  for (std::uint32_t k = 1; k <= attempts; ++k) {
    if (!keep_going()) return base::Err("Connection stopped");
    if (k > 1 && (k - 1) % 5 == 0) VLOG_INFO(kLogTarget, "[InputSender] Connection attempt {} of {}...", k, attempts);
    {
      std::lock_guard lock(shared.mu);
      if (shared.sender.connected()) return base::ok();
      if (shared.sender.connect_attempt(k)) return base::ok();
    }
    if (!sleep(std::chrono::milliseconds(500))) return base::Err("Connection stopped");
  }
  VLOG_ERROR(kLogTarget, "[InputSender] FAILED to connect to input pipe after {} attempts!", attempts);
  return base::Err(fmt::format("Failed to connect to input pipe after {} attempts", attempts));
}

}  // namespace input_sender
