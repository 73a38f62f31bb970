// Any datagram reads without a fault: nothing is read past its end, the NACK responder sends
// again only packets it holds, and a key-frame request is found only in a compound that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "rtc/nack.h"
#include "rtc/rtcp.h"

namespace {

constexpr std::uint32_t kSsrc = 0x11112222;

void check(bool ok) {
  if (!ok) std::abort();
}

// The transport end: every packet sent again must be one of the stream's, whole.
struct Transport : rtc::RtpWriter {
  base::Result<std::size_t> write(const rtc::rtp::Packet& p, const rtc::Attributes& a) override {
    if (a.count(rtc::kAttributeResend)) {
      check(p.header.ssrc == kSsrc);
      check(p.payload_bytes().size() == 100 &&
            p.payload_bytes()[0] == static_cast<std::uint8_t>(p.header.sequence_number));
    }
    return p.payload_bytes().size();
  }
};

// A stream that has sent packets 65000 to 1463 (across the wrap), each with its own payload and
// its transport-wide number (0 to 1999).
struct Fixture {
  std::shared_ptr<rtc::NackResponder> responder = std::make_shared<rtc::NackResponder>();
  std::shared_ptr<rtc::RtpWriter> chain;
  Fixture() {
    rtc::StreamInfo info;
    info.ssrc = kSsrc;
    info.rtcp_feedback = {{"nack", ""}};
    info.rtp_header_extensions = {{rtc::kTransportCcUri, 5}};
    chain = responder->bind_local_stream(info, std::make_shared<Transport>());
    std::uint16_t seq = 65000;
    for (int i = 0; i < 2000; ++i, ++seq) {
      rtc::rtp::Packet p;
      p.header.ssrc = kSsrc;
      p.header.sequence_number = seq;
      p.header.timestamp = static_cast<std::uint32_t>(i / 10);
      p.payload = std::make_shared<const std::vector<std::uint8_t>>(100, static_cast<std::uint8_t>(seq));
      check(chain->write(p, {}).ok());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::span<const std::uint8_t> d(data, size);
  const auto before = fixture.responder->counters();
  const bool answered = fixture.responder->on_rtcp(d).ok();
  const auto after = fixture.responder->counters();
  const auto parsed = rtc::rtcp::Compound::parse(d);
  if (!parsed.ok()) {
    check(!answered && after.rtcp_dropped == before.rtcp_dropped + 1 && after.resent == before.resent);
    check(rtc::rtcp::key_frame_request(d, kSsrc) == rtc::rtcp::KeyFrameRequest::none);
    return 0;
  }
  // Every member lies inside the datagram, and their bodies add up to no more than it.
  std::size_t bodies = 0;
  auto cursor = parsed->packets();
  for (rtc::rtcp::Packet p; cursor.next(p);) {
    check(p.body.data() >= data && p.body.data() + p.body.size() <= data + size);
    bodies += p.body.size() + 4;
    if (auto f = rtc::rtcp::feedback(p); f.ok()) {
      std::size_t named = 0;
      rtc::rtcp::for_each_nacked(f->fci, [&](std::uint16_t) { ++named; });
      check(named <= 17 * rtc::rtcp::kMaxFciEntries || p.type != rtc::rtcp::kTransportFeedback);
      if (p.type == rtc::rtcp::kTransportFeedback && p.count == rtc::rtcp::kFmtTransportCc) {
        // A feedback that passed the check reads whole: one status for each it declares.
        auto t = rtc::rtcp::transport_cc(f->fci);
        check(t.ok() && t->received.size() == (std::size_t{f->fci[2]} << 8 | f->fci[3]));
      }
    }
  }
  check(bodies <= size);
  (void)rtc::rtcp::key_frame_request(d, kSsrc);
  return 0;
}
