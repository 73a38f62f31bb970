#include "crypto/gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace crypto {
namespace {

constexpr std::size_t kMaxInput = 2147483647u;         // EVP counts the data in int
constexpr std::size_t kMaxAad = std::size_t{1} << 36;  // far beyond any packet header

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool valid(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad, std::size_t aad_len,
           const std::uint8_t* input, std::size_t input_len, const std::uint8_t* out) {
  return key && iv && (input || input_len == 0) && out && (aad || aad_len == 0) && aad_len <= kMaxAad;
}

// A context set up for `encrypt` with the key, the 96-bit nonce and the AAD; null on failure.
CipherCtx start(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad,
                std::size_t aad_len) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return ctx;
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, enc) != 1)
    return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
  int len = 0;
  // AAD in slices: EVP counts in int.
  for (std::size_t off = 0; off < aad_len;) {
    std::size_t part = std::min<std::size_t>(aad_len - off, INT_MAX / 2);
    if (EVP_CipherUpdate(ctx.get(), nullptr, &len, aad + off, static_cast<int>(part)) != 1)
      return CipherCtx(nullptr, EVP_CIPHER_CTX_free);
    off += part;
  }
  return ctx;
}

}  // namespace

std::int32_t gcm128_seal(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad, std::size_t aad_len,
                         const std::uint8_t* input, std::size_t input_len, std::uint8_t* out) noexcept {
  if (!valid(key, iv, aad, aad_len, input, input_len, out) || input_len > kMaxInput - kGcmTagBytes) return -1;
  CipherCtx ctx = start(true, key, iv, aad, aad_len);
  if (!ctx) return -1;
  int len = 0;
  if (input_len && EVP_EncryptUpdate(ctx.get(), out, &len, input, static_cast<int>(input_len)) != 1) return -1;
  unsigned char tail[16];
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1) return -1;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), out + input_len) != 1)
    return -1;
  return static_cast<std::int32_t>(input_len + kGcmTagBytes);
}

std::int32_t gcm128_open(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* aad, std::size_t aad_len,
                         const std::uint8_t* input, std::size_t input_len, std::uint8_t* out) noexcept {
  if (!valid(key, iv, aad, aad_len, input, input_len, out) || input_len < kGcmTagBytes || input_len > kMaxInput)
    return -1;
  const std::size_t n = input_len - kGcmTagBytes;
  unsigned char tag[kGcmTagBytes];
  std::memcpy(tag, input + n, kGcmTagBytes);
  // The ciphertext is moved into place first (out may overlap input) and opened there; every
  // failure from here on zeroes it, so `out` never keeps unauthenticated plaintext.
  if (n) std::memmove(out, input, n);
  auto fail = [&] {
    if (n) std::memset(out, 0, n);
    return -1;
  };
  CipherCtx ctx = start(false, key, iv, aad, aad_len);
  if (!ctx) return fail();
  int len = 0;
  if (n && EVP_DecryptUpdate(ctx.get(), out, &len, out, static_cast<int>(n)) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag) != 1) return fail();
  unsigned char tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) return fail();
  return static_cast<std::int32_t>(n);
}

std::unique_ptr<GcmSealer> GcmSealer::create(const std::uint8_t* key) {
  if (!key) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return std::unique_ptr<GcmSealer>(new GcmSealer(ctx));
}

// EVP_CIPHER_CTX_free cleanses the cipher data (key schedule and hash key) before freeing it.
GcmSealer::~GcmSealer() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool GcmSealer::seal_to(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len, const std::uint8_t* in,
                        std::size_t len, std::uint8_t* out, std::uint8_t* tag) noexcept {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!nonce || !tag || ((!in || !out) && len) || (!aad && aad_len) || len > kMaxInput || aad_len > INT_MAX)
    return false;
  int written = 0;
  // A new nonce on the keyed context: the key schedule is kept.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (aad_len && EVP_EncryptUpdate(ctx, nullptr, &written, aad, static_cast<int>(aad_len)) != 1) return false;
  if (len && EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(len)) != 1) return false;
  unsigned char tail[16];
  if (EVP_EncryptFinal_ex(ctx, tail, &written) != 1) return false;  // GCM writes nothing here
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), tag) == 1;
}

std::unique_ptr<GcmOpener> GcmOpener::create(const std::uint8_t* key) {
  if (!key) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return std::unique_ptr<GcmOpener>(new GcmOpener(ctx));
}

GcmOpener::~GcmOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

std::int32_t GcmOpener::open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_len,
                             const std::uint8_t* input, std::size_t input_len, std::uint8_t* out) noexcept {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!nonce || !input || !out || (!aad && aad_len) || input_len < kGcmTagBytes || input_len > kMaxInput ||
      aad_len > INT_MAX)
    return -1;
  const std::size_t n = input_len - kGcmTagBytes;
  unsigned char tag[kGcmTagBytes];
  std::memcpy(tag, input + n, kGcmTagBytes);
  auto fail = [&] {
    if (n) std::memset(out, 0, n);
    return -1;
  };
  if (out != input && out < input + n && input < out + n) {  // overlapping: open in place
    std::memmove(out, input, n);
    input = out;
  }
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return fail();
  if (aad_len && EVP_DecryptUpdate(ctx, nullptr, &len, aad, static_cast<int>(aad_len)) != 1) return fail();
  if (n && EVP_DecryptUpdate(ctx, out, &len, input, static_cast<int>(n)) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag) != 1) return fail();
  unsigned char tail[16];
  if (EVP_DecryptFinal_ex(ctx, tail, &len) != 1) return fail();
  return static_cast<std::int32_t>(n);
}

}  // namespace crypto
