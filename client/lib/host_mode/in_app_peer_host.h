// What the in-app host's parts (the main peer, the file-only transport) read of their host and
// tell it, and the file channel both of them may serve as. The host implements the interfaces and
// outlives its parts; a part calls them only while its own gate is open, which the host's
// dispose() closes.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "session_peer.h"

namespace app {

// What both parts read and tell.
class InAppPeerHost {
 public:
  // The start of this generation is still the current one (no stop runs).
  virtual bool current(int generation) const = 0;
  virtual const std::optional<QString>& activeViewerId() const = 0;
  // The file protocol's messages, on the channel they came on.
  virtual void handleFileText(SessionDataChannel* channel, const QString& text) = 0;
  virtual void handleFileBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) = 0;

 protected:
  ~InAppPeerHost() = default;
};

// And what only the main peer tells.
class InAppMainPeerHost : public InAppPeerHost {
 public:
  virtual void peerConnected() = 0;
  // Disconnected or failed.
  virtual void peerLost() = 0;
  virtual void handleInputMessage(const QString& text) = 0;
  // A step's failure nobody else reports.
  virtual void peerStepFailed(const base::Err& error) = 0;

 protected:
  ~InAppMainPeerHost() = default;
};

// The channel the file protocol runs on: the main peer's "file", or the file-only transport's
// file-bulk while that is open. The host owns it; the main peer sets its "file", the transport
// takes it over and gives it back.
class InAppFileChannel {
 public:
  SessionDataChannel* get() const { return serving_.get(); }
  bool is(const SessionDataChannel* channel) const { return serving_.get() == channel; }
  // The main peer's new "file" channel, which serves from now on.
  void useMain(std::shared_ptr<SessionDataChannel> file) {
    main_ = file;
    serving_ = std::move(file);
  }
  void useBulk(std::shared_ptr<SessionDataChannel> bulk) { serving_ = std::move(bulk); }
  // file-bulk went: the main peer's "file" serves again.
  void backToMain() { serving_ = main_; }
  // The session ended: no channel serves.
  void reset() {
    main_.reset();
    serving_.reset();
  }

 private:
  std::shared_ptr<SessionDataChannel> main_, serving_;
};

}  // namespace app
