// The viewer session's file part, without the session: the channel file transfers use and
// whether the host was asked for the isolated file transport. A legacy "file" channel of the main
// peer is used at once and, once it opens (within 10 s), asks for the isolated transport, once;
// the isolated transport's channel then takes over, and a legacy one never replaces it while open.
#pragma once

#include <functional>
#include <memory>

#include "async_task.h"
#include "session_lifecycle.h"
#include "session_peer.h"

namespace app {

class Clock;

class RemoteSessionFiles {
 public:
  // hasIsolatedPeer: whether the session holds the isolated transport's peer.
  RemoteSessionFiles(Clock& clock, std::function<bool()> hasIsolatedPeer)
      : clock_(clock), hasIsolatedPeer_(std::move(hasIsolatedPeer)) {}
  ~RemoteSessionFiles() { close(); }
  RemoteSessionFiles(const RemoteSessionFiles&) = delete;
  RemoteSessionFiles& operator=(const RemoteSessionFiles&) = delete;

  void assign(const std::shared_ptr<SessionDataChannel>& channel, bool isolated);
  const std::shared_ptr<SessionDataChannel>& channel() const { return channel_; }
  // Whether the isolated transport was asked for (by this part or the session) and not refused.
  bool requested() const { return requested_; }
  void setRequested(bool requested) { requested_ = requested; }
  // A new connection: no channel, nothing asked.
  void reset() {
    channel_.reset();
    requested_ = false;
  }
  // Nothing waits for a channel to open any more.
  void close() { gate_.close(); }

  std::function<void(std::shared_ptr<SessionDataChannel>)> onChannel;

 private:
  Future<void> requestIsolated(std::shared_ptr<SessionDataChannel> channel);

  Clock& clock_;
  std::function<bool()> hasIsolatedPeer_;
  std::shared_ptr<SessionDataChannel> channel_;
  bool requested_ = false;
  SessionLifecycleGate gate_;  // closed by close()
};

}  // namespace app
