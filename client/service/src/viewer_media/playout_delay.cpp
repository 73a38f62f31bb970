#include "viewer_media/playout_delay.h"

#include "logging/log.h"
#include "rtc/media_engine.h"

namespace playout_delay {

base::Result<std::size_t> PlayoutDelayWriter::write(const rtc::rtp::Packet& packet, const rtc::Attributes& attributes) {
  const rtc::rtp::Header& in = packet.header;
  const bool one_byte = !in.extension || in.extension_profile == rtc::rtp::kOneByteProfile;
  if (!one_byte || extension_id_ > 14 || in.get_extension(extension_id_)) {
    // Another form, or the element already there: a copy of the header; the payload is shared.
    rtc::rtp::Packet copy{in, packet.payload, packet.padding_size};
    if (auto st = copy.header.set_extension(extension_id_, PLAYOUT_DELAY_ZERO); !st) return st.err();
    return next_->write(copy, attributes);
  }
  // The header as the packetizer writes them, with the element added last, into the storage of
  // the last packet's: nothing is allocated once the stream runs.
  rtc::rtp::Extension& delay = out_.header.assign_with_one_more(in);
  delay.id = extension_id_;
  delay.payload.assign(PLAYOUT_DELAY_ZERO.begin(), PLAYOUT_DELAY_ZERO.end());
  out_.padding_size = packet.padding_size;
  out_.payload.borrow(packet.payload);
  auto written = next_->write(out_, attributes);
  out_.payload = {};  // no block held past the write: it goes back to its pool
  return written;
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
