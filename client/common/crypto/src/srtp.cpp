// SHA-1's own context, not EVP's: an HMAC keyed once is then two copied states a packet. EVP
// copies a digest context by allocating a new one, twice a packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/srtp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.h"

namespace crypto {

namespace {

constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kRtpHeaderBytes = 12;
constexpr std::size_t kRtcpHeaderBytes = 8;
constexpr std::uint32_t kMaxRtcpIndex = 0x7fffffff;

const EVP_CIPHER* ctr_cipher(std::size_t key_bytes) {
  if (key_bytes == 16) return EVP_aes_128_ctr();
  if (key_bytes == 32) return EVP_aes_256_ctr();
  return nullptr;
}

std::size_t cipher_key_bytes(SrtpCipher cipher) { return cipher == SrtpCipher::Aes256Cm ? 32 : 16; }

// The counter block: the salt, the SSRC at bits 64 to 95 and the index at bits 16 to 63; the
// last 16 bits count the blocks of the packet.
std::array<std::uint8_t, kIvBytes> counter_block(const std::uint8_t* salt, std::uint32_t ssrc, std::uint64_t index) {
  std::array<std::uint8_t, kIvBytes> iv{};
  std::memcpy(iv.data(), salt, kSrtpSaltBytes);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
  return iv;
}

// The inner and outer SHA-1 states of an HMAC key.
struct HmacKey {
  SHA_CTX inner;
  SHA_CTX outer;

  void set(const std::uint8_t* key, std::size_t len) {
    std::array<std::uint8_t, SHA_CBLOCK> pad{};
    std::memcpy(pad.data(), key, len);  // len <= 20 < one block
    for (auto& b : pad) b ^= 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad.data(), pad.size());
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad.data(), pad.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }

  // The tag of `data` followed by `extra` (SRTP's rollover counter), cut to `tag_len` bytes.
  void tag(const std::uint8_t* data, std::size_t len, const std::uint8_t* extra, std::size_t extra_len,
           std::uint8_t* out, std::size_t tag_len) const {
    SHA_CTX c = inner;
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest;
    SHA1_Update(&c, data, len);
    if (extra_len) SHA1_Update(&c, extra, extra_len);
    SHA1_Final(digest.data(), &c);
    c = outer;
    SHA1_Update(&c, digest.data(), digest.size());
    SHA1_Final(digest.data(), &c);
    std::memcpy(out, digest.data(), tag_len);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(digest.data(), digest.size());
  }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// One direction's keys: the cipher keyed once, its salt, the HMAC states.
struct DirectionKeys {
  CipherPtr cipher;
  std::array<std::uint8_t, kSrtpSaltBytes> salt{};
  HmacKey auth{};

  bool derive(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t, kSrtpSaltBytes> master_salt,
              std::uint8_t first_label, SrtpPolicy policy) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, kSrtpAuthKeyBytes> auth_key{};
    const std::size_t key_bytes = cipher_key_bytes(policy.cipher);
    bool ok = srtp_derive(master_key, master_salt, first_label, std::span(key.data(), key_bytes)) &&
              srtp_derive(master_key, master_salt, first_label + 1, auth_key) &&
              srtp_derive(master_key, master_salt, first_label + 2, salt);
    if (ok && policy.cipher != SrtpCipher::Null) {
      cipher.reset(EVP_CIPHER_CTX_new());
      ok = cipher && EVP_EncryptInit_ex2(cipher.get(), ctr_cipher(key_bytes), key.data(), nullptr, nullptr) == 1;
    }
    if (ok) auth.set(auth_key.data(), auth_key.size());
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
    return ok;
  }

  // Counter mode from `in` to `out` (equal or apart), or a copy under the null cipher.
  bool encrypt(std::uint32_t ssrc, std::uint64_t index, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    if (!cipher) {
      if (in != out) std::memmove(out, in, len);
      return true;
    }
    if (len == 0) return true;
    const auto iv = counter_block(salt.data(), ssrc, index);
    int n = 0;
    return EVP_EncryptInit_ex2(cipher.get(), nullptr, nullptr, iv.data(), nullptr) == 1 &&
           EVP_EncryptUpdate(cipher.get(), out, &n, in, static_cast<int>(len)) == 1 &&
           static_cast<std::size_t>(n) == len;
  }

  ~DirectionKeys() {
    OPENSSL_cleanse(salt.data(), salt.size());
    OPENSSL_cleanse(&auth, sizeof auth);
  }
};

}  // namespace

struct SrtpSender::Keys {
  DirectionKeys rtp;
  DirectionKeys rtcp;
};

std::size_t srtp_master_key_bytes(SrtpCipher cipher) noexcept { return cipher_key_bytes(cipher); }

std::size_t srtp_tag_bytes(SrtpAuth auth) noexcept {
  switch (auth) {
    case SrtpAuth::Null: return 0;
    case SrtpAuth::HmacSha1_32: return 4;
    case SrtpAuth::HmacSha1_80: return 10;
  }
  return 0;
}

bool srtp_derive(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t, kSrtpSaltBytes> master_salt,
                 std::uint8_t label, std::span<std::uint8_t> out) noexcept {
  const EVP_CIPHER* aes = ctr_cipher(master_key.size());
  if (!aes) return false;
  // x = the salt with the label at bit 48 (the index over the rate is 0), followed by 16 zero bits.
  std::array<std::uint8_t, kIvBytes> iv{};
  std::memcpy(iv.data(), master_salt.data(), kSrtpSaltBytes);
  iv[7] ^= label;
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  std::fill(out.begin(), out.end(), 0);
  int n = 0;
  return ctx && EVP_EncryptInit_ex2(ctx.get(), aes, master_key.data(), iv.data(), nullptr) == 1 &&
         EVP_EncryptUpdate(ctx.get(), out.data(), &n, out.data(), static_cast<int>(out.size())) == 1 &&
         static_cast<std::size_t>(n) == out.size();
}

SrtpSender::SrtpSender(SrtpPolicy rtp, SrtpPolicy rtcp)
    : rtp_policy_(rtp), rtcp_policy_(rtcp), keys_(std::make_unique<Keys>()) {
  streams_.reserve(kMaxStreams);
}

SrtpSender::~SrtpSender() = default;

std::unique_ptr<SrtpSender> SrtpSender::create(std::span<const std::uint8_t> master, SrtpPolicy rtp, SrtpPolicy rtcp) {
  const std::size_t key_bytes = srtp_master_key_bytes(rtp.cipher);
  if (srtp_master_key_bytes(rtcp.cipher) != key_bytes || master.size() != key_bytes + kSrtpSaltBytes) return nullptr;
  std::unique_ptr<SrtpSender> s(new SrtpSender(rtp, rtcp));
  const auto key = master.first(key_bytes);
  const std::span<const std::uint8_t, kSrtpSaltBytes> salt(master.data() + key_bytes, kSrtpSaltBytes);
  if (!s->keys_->rtp.derive(key, salt, 0, rtp) || !s->keys_->rtcp.derive(key, salt, 3, rtcp)) return nullptr;
  return s;
}

SrtpSender::Stream* SrtpSender::stream(std::uint32_t ssrc) noexcept {
  for (auto& s : streams_) {
    if (s.ssrc == ssrc) return &s;
  }
  if (streams_.size() == kMaxStreams) return nullptr;
  streams_.push_back(Stream{.ssrc = ssrc});
  return &streams_.back();
}

std::size_t SrtpSender::protect_rtp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  const std::size_t len = in.size();
  if (len < kRtpHeaderBytes || (in[0] >> 6) != 2 || out.size() < len + kSrtpMaxOverhead) return 0;
  std::size_t header = kRtpHeaderBytes + 4 * std::size_t{in[0] & 0x0fu};
  if (in[0] & 0x10) {
    if (header + 4 > len) return 0;
    header += 4 + 4 * std::size_t{base::load_be<std::uint16_t>(&in[header + 2])};
  }
  if (header > len) return 0;
  const std::uint16_t seq = base::load_be<std::uint16_t>(&in[2]);
  const std::uint32_t ssrc = base::load_be<std::uint32_t>(&in[8]);
  Stream* s = stream(ssrc);
  if (!s) return 0;

  // The index a receiver would guess from the sequence number: a resent packet from before the
  // last wrap takes the counter before it.
  std::uint32_t roc = s->roc;
  bool newest = !s->sent_rtp;
  if (s->sent_rtp) {
    if (s->highest < 0x8000) {
      if (seq > s->highest && seq - s->highest > 0x8000) {
        if (roc == 0) return 0;
        --roc;
      }
    } else if (seq < s->highest - 0x8000) {
      if (roc == 0xffffffff) return 0;
      ++roc;
    }
    const std::uint64_t index = std::uint64_t{roc} << 16 | seq;
    const std::uint64_t highest = std::uint64_t{s->roc} << 16 | s->highest;
    newest = index > highest;
    if (!newest && !allow_repeats_) return 0;
  }

  std::uint8_t* o = out.data();
  if (o != in.data()) std::memmove(o, in.data(), header);
  if (!keys_->rtp.encrypt(ssrc, std::uint64_t{roc} << 16 | seq, in.data() + header, len - header, o + header)) return 0;
  const std::size_t tag = srtp_tag_bytes(rtp_policy_.auth);
  if (tag) {
    std::array<std::uint8_t, 4> roc_bytes;
    base::store_be(roc_bytes.data(), roc);
    keys_->rtp.auth.tag(o, len, roc_bytes.data(), roc_bytes.size(), o + len, tag);
  }
  if (newest) {
    s->roc = roc;
    s->highest = seq;
    s->sent_rtp = true;
  }
  return len + tag;
}

std::size_t SrtpSender::protect_rtcp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  const std::size_t len = in.size();
  if (len < kRtcpHeaderBytes || (in[0] >> 6) != 2 || out.size() < len + kSrtpMaxOverhead) return 0;
  const std::uint32_t ssrc = base::load_be<std::uint32_t>(&in[4]);
  Stream* s = stream(ssrc);
  if (!s || s->rtcp_index == kMaxRtcpIndex) return 0;
  const std::uint32_t index = s->rtcp_index + 1;

  std::uint8_t* o = out.data();
  if (o != in.data()) std::memmove(o, in.data(), kRtcpHeaderBytes);
  if (!keys_->rtcp.encrypt(ssrc, index, in.data() + kRtcpHeaderBytes, len - kRtcpHeaderBytes, o + kRtcpHeaderBytes)) {
    return 0;
  }
  const bool encrypted = rtcp_policy_.cipher != SrtpCipher::Null;
  base::store_be(o + len, (encrypted ? 0x80000000u : 0) | index);
  const std::size_t tag = srtp_tag_bytes(rtcp_policy_.auth);
  if (tag) keys_->rtcp.auth.tag(o, len + 4, nullptr, 0, o + len + 4, tag);
  s->rtcp_index = index;
  return len + 4 + tag;
}

}  // namespace crypto
