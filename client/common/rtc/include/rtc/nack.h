#pragma once
// The sending side's answer to packet loss: the last packets of each local stream that
// negotiated generic NACK are kept, and those a NACK (RFC 4585) names are sent again unchanged,
// same SSRC and sequence number (the offer has no RTX payload type). A NACK naming a few
// packets is answered twice over: under random loss a lost resend is what costs a viewer most.
// With transport-wide sequence numbers negotiated, a packet the viewer's transport feedback shows
// missing and no NACK has asked for goes again too: its NACK was lost, and the viewer would ask
// again only 100 ms later. No packet goes more than a few times. Packets go again newest first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "rtc/interceptor.h"

namespace rtc {

// Set on a packet sent again: the transport end pushes it at once instead of gathering it with
// the frame being written.
inline constexpr const char* kAttributeResend = "rtc.resend";

class NackResponder : public Interceptor {
 public:
  struct Options {
    std::size_t min_packets = 1024;                               // kept whatever their age
    std::chrono::nanoseconds keep_for = std::chrono::seconds(1);  // kept at least this long
    std::size_t max_packets = 8192;                               // never more (a power of two)
  };
  // The packets no ring ever holds more of; the transport's replay window is sized from it.
  static constexpr std::size_t kMaxHeld = 8192;

  struct Counters {
    std::uint64_t resent = 0;              // packets sent again
    std::uint64_t not_held = 0;            // named by a NACK but no longer (or never) kept
    std::uint64_t rtcp_dropped = 0;        // compound packets refused as malformed
    std::uint64_t unasked = 0;             // of resent: on transport feedback, before any NACK
    std::uint64_t over_limit = 0;          // asked for again past the most a packet is sent
    std::uint64_t transport_feedback = 0;  // transport-wide feedback packets read
  };

  NackResponder() : NackResponder(Options{}) {}
  explicit NackResponder(Options options);
  ~NackResponder() override;

  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) override;
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) override;
  void unbind_local_stream(const StreamInfo& info) override;
  // Lets go of every packet held.
  base::Status close() override;

  // Answers the NACKs of one incoming compound packet; an error for one that does not parse
  // (counted, nothing read past its end).
  base::Status on_rtcp(std::span<const std::uint8_t> compound);
  Counters counters() const;

  class Stream;

 private:
  Options options_;
  mutable std::mutex m_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;  // by SSRC, under m_
  std::atomic<std::uint16_t> transport_seq_{0};               // the connection's next
  std::atomic<std::uint64_t> resent_{0}, not_held_{0}, dropped_{0}, unasked_{0}, over_limit_{0}, feedbacks_{0};
  std::atomic<bool> reported_{false};  // the counters logged once, at close
};

class NackResponderFactory : public InterceptorFactory {
 public:
  NackResponderFactory() = default;
  explicit NackResponderFactory(NackResponder::Options options) : options_(options) {}
  base::Result<std::shared_ptr<Interceptor>> new_interceptor(const std::string& id) override;

 private:
  NackResponder::Options options_;
};

}  // namespace rtc
