#pragma once
#include <cstddef>
#include <cstdint>

namespace velmora_native::crypto {

// AES-128-GCM open with a 96-bit nonce and the 16-byte tag after the ciphertext: the plaintext
// length, or -1 (bad arguments, too long, or a tag mismatch).
std::int32_t gcm128_decrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad,
                            std::size_t aad_len, const std::uint8_t* input, std::size_t input_len,
                            std::uint8_t* out) noexcept;

}  // namespace velmora_native::crypto
