#pragma once
// Authentication of GameStream control datagrams, the same at both ends: the per-session key is
// SHA-256(label || session key || IV), the tag the first 16 bytes of HMAC-SHA256 over the body.
// The datagrams are authenticated, not encrypted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

// Separates this key's domain from every other use of the session key; not a secret.
inline constexpr std::string_view kControlMacLabel = "velmora-gs-control-mac";
static_assert(kControlMacLabel.size() == 22);

inline constexpr std::size_t kControlTagBytes = 16;
inline constexpr std::size_t kControlKeyInputBytes = 16;

// A derived control MAC key; its bytes are wiped when it goes.
class ControlMacKey {
 public:
  ControlMacKey() = default;
  ~ControlMacKey();
  ControlMacKey(const ControlMacKey& o) : bytes_(o.bytes_) {}
  ControlMacKey& operator=(const ControlMacKey& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

using ControlTag = std::array<std::uint8_t, kControlTagBytes>;

// SHA-256 of the 54 bytes label, session key, IV.
ControlMacKey control_mac_key(std::span<const std::uint8_t, kControlKeyInputBytes> session_key,
                              std::span<const std::uint8_t, kControlKeyInputBytes> iv);

// The 16-byte tag of `body`.
ControlTag control_tag(std::span<const std::uint8_t> body, const ControlMacKey& key);

// Whether the last 16 bytes of `datagram` are the tag of the bytes before them, compared in
// constant time. A body shorter than `min_body` never verifies: the host takes a type and a
// sequence (5 bytes), the client's answers may be a type alone (1).
inline constexpr std::size_t kControlHeaderBytes = 5;
bool verify_control_datagram(std::span<const std::uint8_t> datagram, const ControlMacKey& key,
                             std::size_t min_body = kControlHeaderBytes);

// Wipes `bytes` so the compiler cannot drop the stores (copied session keys, IVs).
void cleanse(std::span<std::uint8_t> bytes) noexcept;

}  // namespace crypto
