// AES-128-GCM against the NIST vectors both ways, tampering, in-place use, and what `out`
// holds after each kind of failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/gcm.h"
#include "hex_bytes.h"

namespace {

using crypto_testing::hex;

}  // namespace

TEST(Gcm, NistVectorsAndTampering) {
  struct Case {
    const char *key, *iv, *aad, *plain, *cipher, *tag;
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "73d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "73d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    auto key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad), plain = hex(c.plain), input = hex(c.cipher);
    auto tag = hex(c.tag);
    input.insert(input.end(), tag.begin(), tag.end());
    std::vector<std::uint8_t> out(input.size(), 0xEE);
    int n = crypto::gcm128_open(key.data(), iv.data(), aad.empty() ? nullptr : aad.data(), aad.size(), input.data(),
                                input.size(), out.data());
    ASSERT_EQ(n, static_cast<int>(plain.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), plain);
    // Sealing gives the vector's ciphertext and tag, into another buffer or in place.
    std::vector<std::uint8_t> sealed(input.size(), 0xEE), in_place = plain;
    in_place.resize(input.size());
    EXPECT_EQ(crypto::gcm128_seal(key.data(), iv.data(), aad.empty() ? nullptr : aad.data(), aad.size(), plain.data(),
                                  plain.size(), sealed.data()),
              static_cast<int>(input.size()));
    EXPECT_EQ(sealed, input);
    EXPECT_EQ(crypto::gcm128_seal(key.data(), iv.data(), aad.data(), aad.size(), in_place.data(), plain.size(),
                                  in_place.data()),
              static_cast<int>(input.size()));
    EXPECT_EQ(in_place, input);
    // One flipped bit in the ciphertext, the tag, the AAD or the nonce is refused, and `out`
    // then holds zeros, no plaintext.
    for (std::size_t bit = 0; bit < input.size() * 8; bit += 13) {
      auto bad = input;
      bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
      std::vector<std::uint8_t> o(input.size(), 0);
      ASSERT_EQ(crypto::gcm128_open(key.data(), iv.data(), aad.data(), aad.size(), bad.data(), bad.size(), o.data()),
                -1);
      EXPECT_EQ(std::vector<std::uint8_t>(o.begin(), o.begin() + plain.size()),
                std::vector<std::uint8_t>(plain.size(), 0));
    }
    auto bad_iv = iv;
    bad_iv[11] ^= 0x80;
    EXPECT_EQ(
        crypto::gcm128_open(key.data(), bad_iv.data(), aad.data(), aad.size(), input.data(), input.size(), out.data()),
        -1);
    if (!aad.empty()) {
      auto bad_aad = aad;
      bad_aad[0] ^= 1;
      EXPECT_EQ(crypto::gcm128_open(key.data(), iv.data(), bad_aad.data(), bad_aad.size(), input.data(), input.size(),
                                    out.data()),
                -1);
    }
  }
}

TEST(Gcm, ArgumentFaultsLeaveOutUntouched) {
  std::vector<std::uint8_t> key(16), iv(12), in(32), out(32, 0x33);
  const auto before = out;
  EXPECT_EQ(crypto::gcm128_open(nullptr, iv.data(), nullptr, 0, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(crypto::gcm128_open(key.data(), nullptr, nullptr, 0, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(crypto::gcm128_open(key.data(), iv.data(), nullptr, 0, nullptr, in.size(), out.data()), -1);
  EXPECT_EQ(crypto::gcm128_open(key.data(), iv.data(), nullptr, 0, in.data(), 15, out.data()), -1);
  EXPECT_EQ(crypto::gcm128_open(key.data(), iv.data(), nullptr, 0, in.data(), 2147483648u, out.data()), -1);
  EXPECT_EQ(crypto::gcm128_open(key.data(), iv.data(), nullptr, 4, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(out, before);
}

TEST(Gcm, FailedTagZeroesTheOutputInPlaceOrNot) {
  std::vector<std::uint8_t> key(16, 0x11), iv(12, 0x22), sealed(40 + 16);
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(0x80 + i);  // a forged tag
  for (bool in_place : {false, true}) {
    auto in = sealed;
    std::vector<std::uint8_t> other(in.size(), 0xEE);
    std::uint8_t* out = in_place ? in.data() : other.data();
    ASSERT_EQ(crypto::gcm128_open(key.data(), iv.data(), nullptr, 0, in.data(), in.size(), out), -1);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 40), std::vector<std::uint8_t>(40, 0)) << "in place " << in_place;
  }
}

TEST(Gcm, SealThenOpenInPlaceAtPacketSizes) {
  std::vector<std::uint8_t> key(16), iv(12), aad = {1, 2, 3, 4, 5};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1024u, 1500u, 65536u}) {
    iv[0] = static_cast<std::uint8_t>(n);
    std::vector<std::uint8_t> buf(n + 16);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(i * 31 + 1);
    const std::vector<std::uint8_t> plain(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(crypto::gcm128_seal(key.data(), iv.data(), aad.data(), aad.size(), buf.data(), n, buf.data()),
              static_cast<int>(n + 16));
    if (n) {
      EXPECT_NE(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), plain);
    }
    ASSERT_EQ(crypto::gcm128_open(key.data(), iv.data(), aad.data(), aad.size(), buf.data(), buf.size(), buf.data()),
              static_cast<int>(n));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), plain) << n;
  }
}

TEST(Gcm, SealArgumentFaultsLeaveOutUntouched) {
  std::vector<std::uint8_t> key(16), iv(12), in(16), out(32, 0x33);
  const auto before = out;
  EXPECT_EQ(crypto::gcm128_seal(nullptr, iv.data(), nullptr, 0, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(crypto::gcm128_seal(key.data(), nullptr, nullptr, 0, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(crypto::gcm128_seal(key.data(), iv.data(), nullptr, 0, nullptr, in.size(), out.data()), -1);
  EXPECT_EQ(crypto::gcm128_seal(key.data(), iv.data(), nullptr, 0, in.data(), in.size(), nullptr), -1);
  EXPECT_EQ(crypto::gcm128_seal(key.data(), iv.data(), nullptr, 4, in.data(), in.size(), out.data()), -1);
  // The sealed length must fit the int32 result.
  EXPECT_EQ(crypto::gcm128_seal(key.data(), iv.data(), nullptr, 0, in.data(), 2147483632u, out.data()), -1);
  EXPECT_EQ(out, before);
}

// A keyed sealer used packet after packet (fresh nonce and AAD each) gives what the one-shot seal
// gives; the NIST vector with AAD pins it to the standard.
TEST(Gcm, KeptSealerMatchesOneShotSealPerPacket) {
  {
    auto key = hex("feffe9928665731c6d6a8f9467308308"), iv = hex("cafebabefacedbaddecaf888");
    auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    auto data =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
            "0de657ba637b39");
    auto sealer = crypto::GcmSealer::create(key.data());
    ASSERT_TRUE(sealer);
    std::uint8_t tag[16];
    ASSERT_TRUE(sealer->seal(iv.data(), aad.data(), aad.size(), data.data(), data.size(), tag));
    EXPECT_EQ(data, hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa"
                        "051ba30b396a0aac973d58e091"));
    EXPECT_EQ(std::vector<std::uint8_t>(tag, tag + 16), hex("5bc94fbc3221a5db94fae95ae7121a47"));
  }
  std::vector<std::uint8_t> key(16);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  auto sealer = crypto::GcmSealer::create(key.data());
  ASSERT_TRUE(sealer);
  for (std::size_t n : {0u, 1u, 16u, 1166u, 1168u, 1168u, 300u}) {
    std::vector<std::uint8_t> iv(12, static_cast<std::uint8_t>(n)), aad(n % 17, 0x42), plain(n);
    iv[11] = static_cast<std::uint8_t>(n >> 8);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 3 + n);
    std::vector<std::uint8_t> expected(n + 16);
    ASSERT_EQ(crypto::gcm128_seal(key.data(), iv.data(), aad.data(), aad.size(), plain.data(), n, expected.data()),
              static_cast<int>(n + 16));
    std::vector<std::uint8_t> buf = plain;
    buf.resize(n + 16);
    ASSERT_TRUE(sealer->seal(iv.data(), aad.data(), aad.size(), buf.data(), n, buf.data() + n));
    EXPECT_EQ(buf, expected) << n;
    // Straight from the plaintext into another buffer, as a plain packet leaves the frame.
    std::vector<std::uint8_t> apart(n + 16, 0xEE);
    ASSERT_TRUE(sealer->seal_to(iv.data(), aad.data(), aad.size(), plain.data(), n, apart.data(), apart.data() + n));
    EXPECT_EQ(apart, expected) << n;
  }
  std::uint8_t tag[16];
  EXPECT_FALSE(crypto::GcmSealer::create(nullptr));
  EXPECT_FALSE(sealer->seal(nullptr, nullptr, 0, nullptr, 0, tag));
  EXPECT_FALSE(sealer->seal(tag, nullptr, 3, nullptr, 0, tag));
}

// A keyed opener used packet after packet opens what the one-shot seal gives, in place or apart,
// and like gcm128_open leaves zeros after a flipped tag, byte or AAD.
TEST(Gcm, KeptOpenerMatchesOneShotOpenPerPacket) {
  std::vector<std::uint8_t> key(16);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto opener = crypto::GcmOpener::create(key.data());
  ASSERT_TRUE(opener);
  for (std::size_t n : {0u, 1u, 16u, 1168u, 1168u, 300u}) {
    std::vector<std::uint8_t> iv(12, static_cast<std::uint8_t>(n + 1)), aad(16, static_cast<std::uint8_t>(n)), plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 5 + n);
    std::vector<std::uint8_t> sealed(n + 16);
    ASSERT_EQ(crypto::gcm128_seal(key.data(), iv.data(), aad.data(), aad.size(), plain.data(), n, sealed.data()),
              static_cast<int>(n + 16));
    std::vector<std::uint8_t> apart(n + 1, 0xEE);
    EXPECT_EQ(opener->open(iv.data(), aad.data(), aad.size(), sealed.data(), sealed.size(), apart.data()),
              static_cast<int>(n));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), apart.begin())) << n;
    auto inPlace = sealed;
    EXPECT_EQ(opener->open(iv.data(), aad.data(), aad.size(), inPlace.data(), inPlace.size(), inPlace.data()),
              static_cast<int>(n));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin())) << n;
    for (std::size_t flip : {n + 15, std::size_t{0}}) {
      if (flip >= sealed.size()) continue;
      auto bad = sealed;
      bad[flip] ^= 1;
      std::vector<std::uint8_t> out(n + 1, 0xEE);
      EXPECT_EQ(opener->open(iv.data(), aad.data(), aad.size(), bad.data(), bad.size(), out.data()), -1);
      EXPECT_TRUE(
          std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; }));
    }
    auto wrongAad = aad;
    wrongAad[0] ^= 1;
    std::vector<std::uint8_t> out(n + 1);
    EXPECT_EQ(opener->open(iv.data(), wrongAad.data(), wrongAad.size(), sealed.data(), sealed.size(), out.data()), -1);
  }
  std::uint8_t buf[16] = {};
  EXPECT_FALSE(crypto::GcmOpener::create(nullptr));
  EXPECT_EQ(opener->open(buf, nullptr, 0, buf, 15, buf), -1);
  EXPECT_EQ(opener->open(nullptr, nullptr, 0, buf, 16, buf), -1);
}
