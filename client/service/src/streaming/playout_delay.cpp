#include "streaming/playout_delay.h"


#include "logging/log.h"
#include "rtc/media_engine.h"

namespace playout_delay {

base::Result<std::size_t> PlayoutDelayWriter::write(const rtc::rtp::Packet& packet, const rtc::Attributes& attributes) {
  // A copy of the header; the payload is shared, not copied.
  rtc::rtp::Packet copy{packet.header, packet.payload, packet.padding_size};
  if (auto st = copy.header.set_extension(extension_id_, PLAYOUT_DELAY_ZERO); !st) return st.err();
  return next_->write(copy, attributes);
}

std::shared_ptr<rtc::RtpWriter> PlayoutDelayInterceptor::bind_local_stream(const rtc::StreamInfo& info,
                                                                           std::shared_ptr<rtc::RtpWriter> writer) {
  for (const auto& ext : info.rtp_header_extensions) {
    if (ext.uri != rtc::kPlayoutDelayUri) continue;
    // Only the first entry counts, even when its id is unusable.
    auto id = static_cast<std::uint8_t>(ext.id & 0xff);
    if (id == 0) return writer;
    VLOG_INFO(kLogTarget, "Playout-delay hint active (ext id {})", id);
    return std::make_shared<PlayoutDelayWriter>(std::move(writer), id);
  }
  return writer;
}

base::Result<std::shared_ptr<rtc::Interceptor>> PlayoutDelayInterceptorFactory::new_interceptor(const std::string&) {
  return std::shared_ptr<rtc::Interceptor>(std::make_shared<PlayoutDelayInterceptor>());
}

}  // namespace playout_delay
