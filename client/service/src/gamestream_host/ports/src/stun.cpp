#include "gamestream_host/stun.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

#include "logging/log.h"

namespace gamestream_host {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

constexpr std::array<std::uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};

}  // namespace

base::Result<TransactionId> new_stun_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return base::Err(fmt::format("RAND_bytes: {}", text));
  }
  return id;
}

BindingRequest binding_request(const TransactionId& id) {
  BindingRequest r{};
  r[0] = kBindingRequest >> 8;
  r[1] = kBindingRequest & 0xFF;
  std::memcpy(r.data() + 4, kCookieBytes.data(), 4);
  std::memcpy(r.data() + 8, id.data(), id.size());
  return r;
}

std::optional<SocketAddress> decode_xor_mapped_address(std::span<const std::uint8_t> v, const TransactionId& id) {
  if (v.size() < 4 || v[0] != 0) return std::nullopt;
  auto port = static_cast<std::uint16_t>(be16(&v[2]) ^ (kStunMagicCookie >> 16));
  if (port == 0) return std::nullopt;
  if (v[1] == 0x01 && v.size() == 8) {
    return SocketAddress(boost::asio::ip::address_v4(be32(&v[4]) ^ kStunMagicCookie), port);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (i < 4 ? kCookieBytes[i] : id[i - 4]);
    return SocketAddress(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

std::optional<SocketAddress> binding_response_address(std::span<const std::uint8_t> d, const TransactionId& id) {
  if (d.size() < 20) return std::nullopt;
  if (be16(&d[0]) != kBindingSuccess) return std::nullopt;
  if (be32(&d[4]) != kStunMagicCookie || std::memcmp(&d[8], id.data(), id.size()) != 0) return std::nullopt;
  const std::size_t length = be16(&d[2]);
  if (length == 0 || length % 4 != 0 || 20 + length > d.size()) return std::nullopt;
  const std::size_t end = 20 + length;
  for (std::size_t at = 20; at + 4 <= end;) {
    const std::uint16_t type = be16(&d[at]);
    const std::size_t len = be16(&d[at + 2]);
    if (at + 4 + len > end) return std::nullopt;
    if (type == kXorMappedAddress) return decode_xor_mapped_address(d.subspan(at + 4, len), id);
    at += 4 + (len + 3) / 4 * 4;
  }
  return std::nullopt;
}

bool same_endpoint(const SocketAddress& a, const SocketAddress& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port()) return false;
  if (a.address().is_v4()) return a.address().to_v4() == b.address().to_v4();
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && x->sin6_flowinfo == y->sin6_flowinfo &&
         x->sin6_scope_id == y->sin6_scope_id;
}

void update_reflexive_endpoint(ReflexiveSlot& slot, const SocketAddress& endpoint, std::string_view kind) {
  std::lock_guard l(slot.mu);
  if (slot.address && same_endpoint(*slot.address, endpoint)) return;
  VLOG_INFO(kGameStreamLogTarget, "GameStream {} RFC 8489 server-reflexive endpoint: {}", kind,
            endpoint_text(endpoint));
  slot.address = endpoint;
}

}  // namespace gamestream_host
