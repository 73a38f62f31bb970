#pragma once
// The playout-delay interceptor: every RTP packet of a stream that negotiated the playout-delay
// header extension goes out carrying it with minimum and maximum delay 0, so the viewer renders
// video without added delay. Streams without the extension (audio) pass untouched.

#include <array>
#include <cstdint>
#include <memory>

#include "rtc/interceptor.h"

namespace playout_delay {

inline constexpr std::string_view kLogTarget = "velmora_host::playout_delay";

// 12-bit minimum and 12-bit maximum delay, both 0.
inline constexpr std::array<std::uint8_t, 3> PLAYOUT_DELAY_ZERO = {0, 0, 0};

class PlayoutDelayWriter final : public rtc::RtpWriter {
 public:
  PlayoutDelayWriter(std::shared_ptr<rtc::RtpWriter> next, std::uint8_t extension_id)
      : next_(std::move(next)), extension_id_(extension_id) {}
  // The track's writes come one at a time.
  base::Result<std::size_t> write(const rtc::rtp::Packet& packet, const rtc::Attributes& attributes) override;
  void will_write(std::size_t packets) override { next_->will_write(packets); }
  std::uint8_t extension_id() const { return extension_id_; }

 private:
  const std::shared_ptr<rtc::RtpWriter> next_;
  const std::uint8_t extension_id_;
  rtc::rtp::Packet out_;  // the last packet's copy, whose storage the next one reuses
};

class PlayoutDelayInterceptor final : public rtc::Interceptor {
 public:
  std::shared_ptr<rtc::RtpWriter> bind_local_stream(const rtc::StreamInfo& info,
                                                    std::shared_ptr<rtc::RtpWriter> writer) override;
};

class PlayoutDelayInterceptorFactory final : public rtc::InterceptorFactory {
 public:
  base::Result<std::shared_ptr<rtc::Interceptor>> new_interceptor(const std::string& id) override;
};

}  // namespace playout_delay
