#pragma once
// The sending side of SRTP and SRTCP (RFC 3711) with AES counter mode and HMAC-SHA1: what a
// WebRTC sender's DTLS-SRTP session protects each packet with, keyed once per session so a packet
// costs its cipher and its digest and nothing else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace crypto {

enum class SrtpCipher : std::uint8_t { Null, Aes128Cm, Aes256Cm };
enum class SrtpAuth : std::uint8_t { Null, HmacSha1_32, HmacSha1_80 };

struct SrtpPolicy {
  SrtpCipher cipher = SrtpCipher::Aes128Cm;
  SrtpAuth auth = SrtpAuth::HmacSha1_80;
};

inline constexpr std::size_t kSrtpSaltBytes = 14;
inline constexpr std::size_t kSrtpAuthKeyBytes = 20;
// What protecting adds at most: the SRTCP index and the longest tag.
inline constexpr std::size_t kSrtpMaxOverhead = 4 + 10;

// The master key's length for a cipher (the null cipher's is AES-128's, as DTLS-SRTP gives it).
std::size_t srtp_master_key_bytes(SrtpCipher cipher) noexcept;
std::size_t srtp_tag_bytes(SrtpAuth auth) noexcept;

// The key derivation with a key derivation rate of 0: `out.size()` bytes of the session key
// named by `label` (0 to 5: SRTP's cipher key, auth key, salt, then SRTCP's). False when OpenSSL
// fails or the master key's length fits no AES.
bool srtp_derive(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t, kSrtpSaltBytes> master_salt,
                 std::uint8_t label, std::span<std::uint8_t> out) noexcept;

// One session's sender: every SSRC it protects shares the session keys, each keeps its own
// rollover counter and SRTCP index. Not shared between threads; dropping it wipes the keys.
class SrtpSender {
 public:
  // `master` is the master key followed by the 14-byte salt. Null when its length is not the
  // ciphers' (both policies take one master key, so their ciphers' key lengths must agree).
  static std::unique_ptr<SrtpSender> create(std::span<const std::uint8_t> master, SrtpPolicy rtp, SrtpPolicy rtcp);
  ~SrtpSender();
  SrtpSender(const SrtpSender&) = delete;
  SrtpSender& operator=(const SrtpSender&) = delete;

  // A packet whose index (rollover counter and sequence number) is not above every one this
  // SSRC sent is refused unless repeats are allowed. A repeat must carry the same bytes: the
  // same index encrypts with the same key stream.
  void allow_repeats(bool allow) noexcept { allow_repeats_ = allow; }

  // Protects the RTP packet `in` into `out` (which may be `in`'s bytes, and holds at least
  // in.size() + kSrtpMaxOverhead): the protected length, or 0 when `in` is no RTP packet, is a
  // refused repeat, or the session is spent. Allocates nothing once the SSRC is known.
  std::size_t protect_rtp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;
  // The same for a (compound) RTCP packet, keyed by its first packet's sender SSRC.
  std::size_t protect_rtcp(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

  // SSRCs a session keeps state for; a packet of one more is refused.
  static constexpr std::size_t kMaxStreams = 64;

 private:
  struct Keys;
  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint32_t roc = 0;      // rollover counter of the highest index sent
    std::uint16_t highest = 0;  // sequence number of the highest index sent
    bool sent_rtp = false;
    std::uint32_t rtcp_index = 0;  // last SRTCP index sent
  };

  SrtpSender(SrtpPolicy rtp, SrtpPolicy rtcp);
  Stream* stream(std::uint32_t ssrc) noexcept;

  SrtpPolicy rtp_policy_;
  SrtpPolicy rtcp_policy_;
  std::unique_ptr<Keys> keys_;
  std::vector<Stream> streams_;
  bool allow_repeats_ = false;
};

}  // namespace crypto
