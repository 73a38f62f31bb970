#pragma once
// AES-128-GCM with a 96-bit nonce and the 16-byte tag after the ciphertext, as the GameStream
// host seals its packets and the client opens them.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t kGcmKeyBytes = 16;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Seals `input_len` bytes into `out`: the ciphertext, then the tag (input_len + 16 bytes; out
// may be input). The sealed length, or -1 (bad arguments or too long).
std::int32_t gcm128_seal(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad,
                         std::size_t aad_len, const std::uint8_t* input, std::size_t input_len,
                         std::uint8_t* out) noexcept;

// Opens ciphertext-then-tag into `out` (input_len - 16 bytes; out may be input): the plaintext
// length, or -1. Bad arguments leave `out` untouched; after a failed tag `out` holds zeros,
// never unauthenticated plaintext.
std::int32_t gcm128_open(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad,
                         std::size_t aad_len, const std::uint8_t* input, std::size_t input_len,
                         std::uint8_t* out) noexcept;

}  // namespace crypto
