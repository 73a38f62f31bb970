#pragma once
// The interceptor chain: RTP and RTCP pass through every interceptor of a peer connection before
// they reach the transport (outgoing) or the tracks (incoming).

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/media_engine.h"
#include "rtc/rtp.h"

namespace rtc {

using Attributes = std::map<std::string, std::string>;

struct RtpHeaderExtensionInfo {
  std::string uri;
  int id = 0;
};

// What the stack knows of a bound stream once it has been negotiated.
struct StreamInfo {
  std::string id;  // track id
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<RtpHeaderExtensionInfo> rtp_header_extensions;  // in SDP order
};

class RtpWriter {
 public:
  virtual ~RtpWriter() = default;
  // Returns the bytes written or an error; may be called from several threads at once.
  virtual base::Result<std::size_t> write(const rtp::Packet& packet, const Attributes& attributes) = 0;
  // The next `packets` writes are one frame's, written one after another: a writer may
  // set aside what they will need at once (a hint; the writes come as ever). A writer that
  // wraps another passes it on.
  virtual void will_write(std::size_t packets) {}
};

// Incoming RTP is pushed through the readers: the stack calls the outermost reader for every
// packet; each reader first calls the one it wraps, then looks at (or changes) the packet.
// An error drops the packet.
class RtpReader {
 public:
  virtual ~RtpReader() = default;
  virtual base::Status read(rtp::Packet& packet, Attributes& attributes) = 0;
};

class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  virtual base::Status read(std::span<const std::uint8_t> compound, Attributes& attributes) = 0;
};

class RtcpWriter {
 public:
  virtual ~RtcpWriter() = default;
  virtual base::Result<std::size_t> write(std::span<const std::uint8_t> compound, const Attributes& attributes) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) { return reader; }
  virtual std::shared_ptr<RtcpWriter> bind_rtcp_writer(std::shared_ptr<RtcpWriter> writer) { return writer; }
  virtual std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) {
    return writer;
  }
  virtual void unbind_local_stream(const StreamInfo& info) {}
  virtual std::shared_ptr<RtpReader> bind_remote_stream(const StreamInfo& info, std::shared_ptr<RtpReader> reader) {
    return reader;
  }
  virtual void unbind_remote_stream(const StreamInfo& info) {}
  virtual base::Status close() { return base::ok(); }
};

class InterceptorFactory {
 public:
  virtual ~InterceptorFactory() = default;
  // Called once per peer connection; id names the connection.
  virtual base::Result<std::shared_ptr<Interceptor>> new_interceptor(const std::string& id) = 0;
};

class InterceptorRegistry {
 public:
  void add(std::shared_ptr<InterceptorFactory> factory) { factories_.push_back(std::move(factory)); }
  const std::vector<std::shared_ptr<InterceptorFactory>>& factories() const { return factories_; }

 private:
  std::vector<std::shared_ptr<InterceptorFactory>> factories_;
};

// The stack's defaults: the NACK responder (rtc/nack.h), which sends lost packets again. Sender
// and receiver reports, and NACKs and key-frame requests for what this side receives, come from
// the transport's own RTP session.
base::Status register_default_interceptors(MediaEngine& engine, InterceptorRegistry& registry);

}  // namespace rtc
