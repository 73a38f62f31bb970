#pragma once
// AES-128-GCM with a 96-bit nonce and the 16-byte tag after the ciphertext, as the GameStream
// host seals its packets and the client opens them.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace crypto {

inline constexpr std::size_t kGcmKeyBytes = 16;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Seals `input_len` bytes into `out`: the ciphertext, then the tag (input_len + 16 bytes; out
// may be input). The sealed length, or -1 (bad arguments or too long).
std::int32_t gcm128_seal(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad, std::size_t aad_len,
                         const std::uint8_t* input, std::size_t input_len, std::uint8_t* out) noexcept;

// Opens ciphertext-then-tag into `out` (input_len - 16 bytes; out may be input): the plaintext
// length, or -1. Bad arguments leave `out` untouched; after a failed tag `out` holds zeros,
// never unauthenticated plaintext.
std::int32_t gcm128_open(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad, std::size_t aad_len,
                         const std::uint8_t* input, std::size_t input_len, std::uint8_t* out) noexcept;

// A sealing context keyed once (the expanded key schedule and the GHASH key), for a stream that
// seals packet after packet under one key with a fresh nonce each. Not shared between threads.
// Dropping it wipes the key schedule.
class GcmSealer {
 public:
  // Null when the key cannot be set.
  static std::unique_ptr<GcmSealer> create(const std::uint8_t* key);
  ~GcmSealer();
  GcmSealer(const GcmSealer&) = delete;
  GcmSealer& operator=(const GcmSealer&) = delete;

  // Encrypts `len` bytes of `data` in place and writes the 16-byte tag to `tag`; false on a
  // failure (the data is then not to be sent). Allocates nothing.
  bool seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len, std::uint8_t* data,
            std::size_t len, std::uint8_t* tag) noexcept {
    return seal_to(nonce, aad, aad_len, data, len, data, tag);
  }
  // The same from `in` into `out` (equal or not overlapping): a packet sealed straight from the
  // frame into its datagram, with no copy before.
  bool seal_to(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* in,
               std::size_t len, std::uint8_t* out, std::uint8_t* tag) noexcept;

 private:
  explicit GcmSealer(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_CIPHER_CTX
};

// The opening side of GcmSealer: keyed once, a fresh nonce per packet, the same results as
// gcm128_open. Not shared between threads; dropping it wipes the key schedule.
class GcmOpener {
 public:
  // Null when the key cannot be set.
  static std::unique_ptr<GcmOpener> create(const std::uint8_t* key);
  ~GcmOpener();
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;

  // Opens ciphertext-then-tag (input_len bytes) into `out` (input_len - 16 bytes; out may be
  // input): the plaintext length, or -1. After a failed tag `out` holds zeros. Allocates nothing.
  std::int32_t open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* input,
                    std::size_t input_len, std::uint8_t* out) noexcept;

 private:
  explicit GcmOpener(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_CIPHER_CTX
};

}  // namespace crypto
