#pragma once
// The sending and receiving halves of a transceiver.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "rtc/track.h"

namespace rtc {

namespace detail {
struct SenderCore;
}

class RtpSender {
 public:
  explicit RtpSender(std::shared_ptr<detail::SenderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<TrackLocalStaticSample> track() const;
  // The SSRC of what this sender sends (the one a PLI or NACK for it names).
  std::uint32_t ssrc() const;
  // Reads the next incoming compound RTCP packet of this connection into the handler, on the
  // executor; fails once the sender is stopped or the connection closed.
  void read_rtcp(std::function<void(base::Result<std::vector<std::uint8_t>>)> handler);
  // Stops sending: later samples are dropped and pending reads fail.
  void stop();

 private:
  std::shared_ptr<detail::SenderCore> core_;
};

class RtpReceiver {
 public:
  explicit RtpReceiver(std::shared_ptr<TrackRemote> track) : track_(std::move(track)) {}
  std::shared_ptr<TrackRemote> track() const { return track_; }

 private:
  std::shared_ptr<TrackRemote> track_;
};

}  // namespace rtc
