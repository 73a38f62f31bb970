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

// The FCI of a transport-wide feedback from base: `chunks` as given, then the receive deltas
// (a byte for status 1, two for status 2) of `statuses`, padded to whole words.
inline Bytes transport_cc_fci(std::uint16_t base, const std::vector<int>& statuses,
                              const std::vector<std::uint16_t>& chunks) {
  Bytes b{static_cast<std::uint8_t>(base >> 8),
          static_cast<std::uint8_t>(base),
          static_cast<std::uint8_t>(statuses.size() >> 8),
          static_cast<std::uint8_t>(statuses.size()),
          0,
          0,
          1,
          0};
  for (auto c : chunks) {
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c));
  }
  for (int st : statuses) b.insert(b.end(), static_cast<std::size_t>(st == 3 ? 0 : st), std::uint8_t{4});
  while (b.size() % 4) b.push_back(0);
  return b;
}
// The same in two-bit status chunks, seven statuses each.
inline Bytes transport_cc_fci(std::uint16_t base, const std::vector<int>& statuses) {
  std::vector<std::uint16_t> chunks;
  for (std::size_t i = 0; i < statuses.size(); i += 7) {
    std::uint16_t c = 0xC000;
    for (std::size_t k = 0; k < 7 && i + k < statuses.size(); ++k)
      c |= static_cast<std::uint16_t>(statuses[i + k] << (12 - 2 * k));
    chunks.push_back(c);
  }
  return transport_cc_fci(base, statuses, chunks);
}
inline Bytes transport_cc(std::uint32_t media, const Bytes& fci) {
  Bytes body;
  put32(body, kViewerSsrc);
  put32(body, media);
  body.insert(body.end(), fci.begin(), fci.end());
  return packet(rtc::rtcp::kFmtTransportCc, rtc::rtcp::kTransportFeedback, body);
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace test_support::rtcp
