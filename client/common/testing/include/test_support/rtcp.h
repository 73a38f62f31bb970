#pragma once
// RTCP packets as a viewer sends them, byte by byte, for tests of what reads them.

#include <cstdint>
#include <utility>
#include <vector>

#include "rtc/rtcp.h"

namespace test_support::rtcp {

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One RTCP packet whose length field matches its body, unless `words` says otherwise.
inline Bytes packet(std::uint8_t count, std::uint8_t type, const Bytes& body, int words = -1) {
  Bytes p{static_cast<std::uint8_t>(0x80 | count), type};
  const auto n = static_cast<std::uint16_t>(words >= 0 ? words : static_cast<int>(body.size() / 4));
  p.push_back(static_cast<std::uint8_t>(n >> 8));
  p.push_back(static_cast<std::uint8_t>(n));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

inline constexpr std::uint32_t kViewerSsrc = 0xAAAA0001;

inline Bytes receiver_report() {
  Bytes body;
  put32(body, kViewerSsrc);
  return packet(0, rtc::rtcp::kReceiverReport, body);
}

// The body of a generic NACK with (PID, BLP) entries, and the packet.
inline Bytes nack_body(std::uint32_t media, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
  Bytes body;
  put32(body, kViewerSsrc);
  put32(body, media);
  for (auto [pid, blp] : entries) put32(body, std::uint32_t{pid} << 16 | blp);
  return body;
}
inline Bytes nack(std::uint32_t media, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
  return packet(rtc::rtcp::kFmtGenericNack, rtc::rtcp::kTransportFeedback, nack_body(media, entries));
}

inline Bytes pli(std::uint32_t media) {
  Bytes body;
  put32(body, kViewerSsrc);
  put32(body, media);
  return packet(rtc::rtcp::kFmtPli, rtc::rtcp::kPayloadFeedback, body);
}

// A FIR with one entry for target (its media SSRC field is 0, as RFC 5104 has it).
inline Bytes fir(std::uint32_t target) {
  Bytes body;
  put32(body, kViewerSsrc);
  put32(body, 0);
  put32(body, target);
  put32(body, 0x07000000);  // command sequence number 7
  return packet(rtc::rtcp::kFmtFir, rtc::rtcp::kPayloadFeedback, body);
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace test_support::rtcp
