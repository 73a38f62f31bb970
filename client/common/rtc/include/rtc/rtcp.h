#pragma once
// Reading incoming RTCP (RFC 3550 compound packets, RFC 4585 feedback, RFC 5104 FIR) without
// trusting a byte of it: every length is checked against the datagram before anything is read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace rtc::rtcp {

inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB
inline constexpr std::uint8_t kFmtGenericNack = 1;       // RTPFB
inline constexpr std::uint8_t kFmtTransportCc = 15;      // RTPFB: transport-wide feedback
inline constexpr std::uint8_t kFmtPli = 1;               // PSFB
inline constexpr std::uint8_t kFmtFir = 4;               // PSFB

// More FCI entries than this in one feedback packet is no honest peer's doing (an MTU holds
// about 370 NACK entries): such a packet is refused rather than answered.
inline constexpr std::size_t kMaxFciEntries = 256;

// One packet of a compound: the header's count/format field and type, and what follows the
// 4-byte header (its padding removed).
struct Packet {
  std::uint8_t count = 0;  // RC, SC or FMT
  std::uint8_t type = 0;
  std::span<const std::uint8_t> body;
};

// A compound packet whose every member was checked: version 2, a length inside the datagram,
// padding only on the last member and no longer than it. Reduced-size RTCP (one feedback
// packet alone) is a compound of one.
class Compound {
 public:
  static base::Result<Compound> parse(std::span<const std::uint8_t> data);

  class Cursor {
   public:
    // The next packet, false after the last.
    bool next(Packet& out);

   private:
    friend class Compound;
    explicit Cursor(std::span<const std::uint8_t> d) : rest_(d) {}
    std::span<const std::uint8_t> rest_;
  };
  Cursor packets() const { return Cursor(data_); }

 private:
  explicit Compound(std::span<const std::uint8_t> d) : data_(d) {}
  std::span<const std::uint8_t> data_;
};

// The common part of RFC 4585 feedback: sender and media SSRC, then the FCI.
struct Feedback {
  std::uint8_t type = 0;
  std::uint8_t format = 0;
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::span<const std::uint8_t> fci;
};

// The packet as feedback; fails on one too short for the two SSRCs, on an FCI that is not whole
// entries of the format (4 bytes for a NACK, 8 for a FIR, none for a PLI), on more than
// kMaxFciEntries of them and on a transport-wide feedback that transport_cc() refuses. Other
// formats come back with their FCI unchecked.
base::Result<Feedback> feedback(const Packet& p);

// Every sequence number a generic NACK's FCI names, in order (PID, then the BLP bits from the
// lowest): up to 17 per entry.
template <class F>
void for_each_nacked(std::span<const std::uint8_t> fci, F&& f) {
  for (std::size_t i = 0; i + 4 <= fci.size(); i += 4) {
    const auto pid = static_cast<std::uint16_t>(fci[i] << 8 | fci[i + 1]);
    const auto blp = static_cast<std::uint16_t>(fci[i + 2] << 8 | fci[i + 3]);
    f(pid);
    for (int b = 0; b < 16; ++b)
      if (blp >> b & 1) f(static_cast<std::uint16_t>(pid + b + 1));
  }
}

// What a transport-wide feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01) says
// arrived: received[i] for transport sequence number base + i. Checked whole: its chunks and
// the receive deltas they announce lie inside the FCI, and no status is the reserved one.
struct TransportCc {
  std::uint16_t base = 0;
  std::vector<bool> received;
};
base::Result<TransportCc> transport_cc(std::span<const std::uint8_t> fci);

enum class KeyFrameRequest { none, pli, fir };
// Whether the compound asks the sender of ssrc for a key frame: a PLI naming it, or a FIR with
// an entry for it. A compound that does not parse asks for nothing.
KeyFrameRequest key_frame_request(std::span<const std::uint8_t> compound, std::uint32_t ssrc);

}  // namespace rtc::rtcp
