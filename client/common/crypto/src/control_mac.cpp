#include "crypto/control_mac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace crypto {

namespace {

struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

struct DigestDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// The HMAC algorithm and SHA-256, fetched once: fetching costs more than a tag.
EVP_MAC* hmac() {
  static std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}
const EVP_MD* sha256() {
  static std::unique_ptr<EVP_MD, DigestDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

// An unkeyed HMAC-SHA256 context per thread with its digest set once; each tag keys a copy of it,
// freed (and so wiped) once the tag is out, so no derived key outlives its datagram.
EVP_MAC_CTX* hmac_sha256_template() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> c(hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

}  // namespace

ControlMacKey::~ControlMacKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void cleanse(std::span<std::uint8_t> bytes) noexcept { OPENSSL_cleanse(bytes.data(), bytes.size()); }

ControlMacKey control_mac_key(std::span<const std::uint8_t, kControlKeyInputBytes> session_key,
                              std::span<const std::uint8_t, kControlKeyInputBytes> iv) {
  std::array<std::uint8_t, kControlMacLabel.size() + 2 * kControlKeyInputBytes> message{};
  auto* p = std::copy(kControlMacLabel.begin(), kControlMacLabel.end(), message.begin());
  p = std::copy(session_key.begin(), session_key.end(), p);
  std::copy(iv.begin(), iv.end(), p);
  ControlMacKey key;
  unsigned int len = 0;
  // SHA-256 over a fixed-size buffer cannot fail short of a broken library.
  EVP_Digest(message.data(), message.size(), key.bytes().data(), &len, sha256(), nullptr);
  cleanse(message);
  return key;
}

namespace {

// False when the library could not compute it (then `tag` is all zeros).
bool compute_tag(std::span<const std::uint8_t> body, const ControlMacKey& key, ControlTag& tag) {
  std::array<std::uint8_t, 32> full{};
  EVP_MAC_CTX* base = hmac_sha256_template();
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(base ? EVP_MAC_CTX_dup(base) : nullptr);
  std::size_t len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx.get(), key.bytes().data(), key.bytes().size(), nullptr) == 1 &&
                  EVP_MAC_update(ctx.get(), body.data(), body.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), full.data(), &len, full.size()) == 1 && len == full.size();
  tag.fill(0);
  if (ok) std::copy_n(full.begin(), tag.size(), tag.begin());
  cleanse(full);
  return ok;
}

}  // namespace

ControlTag control_tag(std::span<const std::uint8_t> body, const ControlMacKey& key) {
  ControlTag tag{};
  compute_tag(body, key, tag);
  return tag;
}

bool verify_control_datagram(std::span<const std::uint8_t> datagram, const ControlMacKey& key, std::size_t min_body) {
  if (datagram.size() < kControlTagBytes || datagram.size() - kControlTagBytes < min_body) return false;
  const auto body = datagram.first(datagram.size() - kControlTagBytes);
  ControlTag tag{};
  if (!compute_tag(body, key, tag)) return false;
  return CRYPTO_memcmp(tag.data(), datagram.data() + body.size(), kControlTagBytes) == 0;
}

}  // namespace crypto
