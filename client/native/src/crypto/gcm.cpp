#include "crypto/gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace velmora_native::crypto {

std::int32_t gcm128_decrypt(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad,
                            std::size_t aad_len, const std::uint8_t* input, std::size_t input_len,
                            std::uint8_t* out) noexcept {
  if (!key || !iv || !input) return -1;
  if (!out || input_len < 16 || input_len > 2147483647u) return -1;
  if (!aad && aad_len != 0) return -1;
  const std::size_t n = input_len - 16;
  // The ciphertext is copied first and opened in place: after a failure `out` holds the
  // ciphertext, never unauthenticated plaintext.
  if (n) std::memmove(out, input, n);
  if (aad_len > (std::size_t{1} << 36)) return -1;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return -1;
  unsigned char tag[16];
  std::memcpy(tag, input + n, 16);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) return -1;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) return -1;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return -1;
  // AAD in slices: EVP counts in int.
  for (std::size_t off = 0; off < aad_len;) {
    std::size_t part = std::min<std::size_t>(aad_len - off, INT_MAX / 2);
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad + off, static_cast<int>(part)) != 1) return -1;
    off += part;
  }
  // Opened in place; on a tag mismatch the ciphertext is copied back, so `out` never keeps
  // unauthenticated plaintext.
  if (n && EVP_DecryptUpdate(ctx.get(), out, &len, out, static_cast<int>(n)) != 1) {
    std::memmove(out, input, n);
    return -1;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) {
    if (n) std::memmove(out, input, n);
    return -1;
  }
  unsigned char tail[16];
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &fin) != 1) {
    if (n) std::memmove(out, input, n);
    return -1;
  }
  return static_cast<std::int32_t>(n);
}

}  // namespace velmora_native::crypto
