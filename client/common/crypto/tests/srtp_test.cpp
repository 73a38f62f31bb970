// The SRTP sender's key derivation against the published vector, and what it refuses. What a
// receiver makes of its packets is checked against libsrtp in the WebRTC stack's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/srtp.h"
#include "hex_bytes.h"

namespace {

using crypto_testing::hex;

std::vector<std::uint8_t> master() {
  auto m = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const auto salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  m.insert(m.end(), salt.begin(), salt.end());
  return m;
}

std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::size_t payload = 40) {
  std::vector<std::uint8_t> p = {
      0x80, 96,  static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0x11, 0x22,
      0x33, 0x44};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

}  // namespace

TEST(Srtp, KeyDerivationMatchesThePublishedVector) {
  const auto key = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
  const auto salt = hex("0EC675AD498AFEEBB6960B3AABE6");
  const std::span<const std::uint8_t, crypto::kSrtpSaltBytes> s(salt.data(), salt.size());
  std::vector<std::uint8_t> cipher(16), auth(20), session_salt(14);
  ASSERT_TRUE(crypto::srtp_derive(key, s, 0, cipher));
  ASSERT_TRUE(crypto::srtp_derive(key, s, 1, auth));
  ASSERT_TRUE(crypto::srtp_derive(key, s, 2, session_salt));
  EXPECT_EQ(cipher, hex("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(auth, hex("CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"));
  EXPECT_EQ(session_salt, hex("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_FALSE(crypto::srtp_derive(std::span(key).first(15), s, 0, cipher));
}

TEST(Srtp, WhatIsNoRtpPacketOrARepeatIsRefused) {
  auto sender = crypto::SrtpSender::create(master(), {}, {});
  ASSERT_TRUE(sender);
  std::vector<std::uint8_t> out(2048);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
  } cases[] = {
      {"shorter than a header", std::vector<std::uint8_t>(11, 0x80)},
      {"version 1",
       [] {
         auto p = rtp_packet(1);
         p[0] = 0x40;
         return p;
       }()},
      {"CSRCs past the end",
       [] {
         auto p = rtp_packet(1, 0);
         p[0] = 0x81;
         return p;
       }()},
      {"extension header past the end",
       [] {
         auto p = rtp_packet(1, 2);
         p[0] = 0x90;
         return p;
       }()},
      {"extension past the end",
       [] {
         auto p = rtp_packet(1, 4);
         p[0] = 0x90;
         p[14] = 0;
         p[15] = 1;
         return p;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(sender->protect_rtp(c.packet, out), 0u) << c.what;

  const auto p = rtp_packet(100);
  EXPECT_EQ(sender->protect_rtp(p, std::span(out).first(p.size() + 13)), 0u) << "room for less than the most it adds";
  ASSERT_EQ(sender->protect_rtp(p, out), p.size() + 10);
  const std::vector<std::uint8_t> first(out.begin(), out.begin() + p.size() + 10);
  EXPECT_TRUE(std::equal(p.begin(), p.begin() + 12, first.begin())) << "the header stays readable";
  EXPECT_FALSE(std::equal(p.begin() + 12, p.end(), first.begin() + 12)) << "the payload is encrypted";
  EXPECT_EQ(sender->protect_rtp(p, out), 0u) << "a repeat";
  EXPECT_EQ(sender->protect_rtp(rtp_packet(99), out), 0u) << "an older packet";
  sender->allow_repeats(true);
  ASSERT_EQ(sender->protect_rtp(p, out), p.size() + 10);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin())) << "a repeat is the same packet";
}

TEST(Srtp, RtcpCarriesItsIndexAndTheNullCipherOnlyAuthenticates) {
  const std::vector<std::uint8_t> rr = {0x80, 201, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd};
  std::vector<std::uint8_t> out(64);
  auto sender = crypto::SrtpSender::create(master(), {}, {});
  for (std::uint8_t index = 1; index <= 2; ++index) {
    ASSERT_EQ(sender->protect_rtcp(rr, out), rr.size() + 4 + 10);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 8, out.begin() + 12),
              (std::vector<std::uint8_t>{0x80, 0, 0, index}));
  }
  auto plain = crypto::SrtpSender::create(master(), {crypto::SrtpCipher::Null, crypto::SrtpAuth::HmacSha1_32},
                                          {crypto::SrtpCipher::Null, crypto::SrtpAuth::HmacSha1_80});
  ASSERT_TRUE(plain);
  const auto p = rtp_packet(7);
  ASSERT_EQ(plain->protect_rtp(p, out = std::vector<std::uint8_t>(128)), p.size() + 4);
  EXPECT_TRUE(std::equal(p.begin(), p.end(), out.begin()));
  ASSERT_EQ(plain->protect_rtcp(rr, out), rr.size() + 4 + 10);
  EXPECT_EQ(out[8], 0) << "no E flag without encryption";

  const auto m = master();
  EXPECT_FALSE(crypto::SrtpSender::create(std::span(m).first(29), {}, {})) << "a short master key";
  EXPECT_FALSE(crypto::SrtpSender::create(master(), {crypto::SrtpCipher::Aes256Cm}, {}))
      << "ciphers of two key lengths";
}
