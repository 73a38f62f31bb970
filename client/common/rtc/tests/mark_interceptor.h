#pragma once
// An interceptor of the tests: puts a 3-byte value under the negotiated id of one header
// extension on every packet of the streams that negotiated it.

#include <atomic>
#include <memory>
#include <string>

#include "rtc/interceptor.h"

namespace rtc::test {

// Sets a one-byte extension on every packet of streams that negotiated the URI.
class MarkInterceptor : public Interceptor {
 public:
  explicit MarkInterceptor(std::string uri) : uri_(std::move(uri)) {}
  // Counts the compound RTCP packets that pass through the chain.
  static inline std::atomic<int> rtcp_seen{0};
  std::shared_ptr<RtcpReader> bind_rtcp_reader(std::shared_ptr<RtcpReader> next) override {
    struct R : RtcpReader {
      std::shared_ptr<RtcpReader> next;
      base::Status read(std::span<const std::uint8_t> d, Attributes& a) override {
        VR_TRY_STATUS(next->read(d, a));
        ++rtcp_seen;
        return base::ok();
      }
    };
    auto r = std::make_shared<R>();
    r->next = std::move(next);
    return r;
  }
  std::shared_ptr<RtpWriter> bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> next) override {
    for (const auto& e : info.rtp_header_extensions) {
      if (e.uri != uri_) continue;
      struct W : RtpWriter {
        std::shared_ptr<RtpWriter> next;
        std::uint8_t id;
        base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
          rtp::Packet copy = p;
          static const std::uint8_t zero[3] = {0, 0, 0};
          VR_TRY_STATUS(copy.header.set_extension(id, zero));
          return next->write(copy, a);
        }
      };
      auto w = std::make_shared<W>();
      w->next = next;
      w->id = static_cast<std::uint8_t>(e.id);
      return w;
    }
    return next;
  }

 private:
  std::string uri_;
};

class MarkFactory : public InterceptorFactory {
 public:
  base::Result<std::shared_ptr<Interceptor>> new_interceptor(const std::string&) override {
    return std::shared_ptr<Interceptor>(std::make_shared<MarkInterceptor>(kPlayoutDelayUri));
  }
};

}  // namespace rtc::test
