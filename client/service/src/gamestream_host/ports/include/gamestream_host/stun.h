#pragma once
// The STUN Binding exchange (RFC 8489) of the GameStream port block: transaction ids, the
// 20-byte request, the checks a response must pass and the XOR-MAPPED-ADDRESS decoding, and the
// store of a learned server-reflexive endpoint.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gamestream_api/current_host.h"

namespace gamestream_host {

// The GameStream host's log target.
inline constexpr std::string_view kGameStreamLogTarget = "velmora_host::gamestream_host";

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;

using TransactionId = std::array<std::uint8_t, 12>;
using BindingRequest = std::array<std::uint8_t, 20>;

// 12 bytes from the system's random source (OpenSSL RAND_bytes), or its error text.
base::Result<TransactionId> new_stun_transaction_id();

// Type 0x0001, length 0, the magic cookie, the id.
BindingRequest binding_request(const TransactionId& id);

// The address of one XOR-MAPPED-ADDRESS value; none for a set reserved byte, port 0, another
// family, or a length other than 8 (IPv4) or 20 (IPv6).
std::optional<SocketAddress> decode_xor_mapped_address(std::span<const std::uint8_t> value, const TransactionId& id);

// The mapped address of a Binding success response to `id`, by the acceptance rules (length,
// type, cookie, id, a non-zero length field that is a multiple of 4 and fits, attributes that
// fit, the first XOR-MAPPED-ADDRESS decoding). The sender is the caller's to check.
std::optional<SocketAddress> binding_response_address(std::span<const std::uint8_t> datagram, const TransactionId& id);

// Same family, address and port; for IPv6 also flow information and scope.
bool same_endpoint(const SocketAddress& a, const SocketAddress& b);

// Stores `endpoint` in the slot unless it holds exactly it, with the INFO line
// "GameStream {kind} RFC 8489 server-reflexive endpoint: {endpoint}".
void update_reflexive_endpoint(ReflexiveSlot& slot, const SocketAddress& endpoint, std::string_view kind);

}  // namespace gamestream_host
