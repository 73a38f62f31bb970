// The library's pure parts: the BGRA formula, key-frame detection, Reed-Solomon reconstruction,
// AES-GCM opening and the control-port reply decoder.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "crypto/gcm.h"
#include "fec/fec.h"
#include "input/injector.h"
#include "service_client/service_client.h"

namespace vn = velmora_native;

namespace {

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A 2x2 picture with one Y value and one chroma pair, converted.
std::array<int, 3> bgr_of(int y, int u, int v) {
  std::vector<std::uint8_t> nv12 = {std::uint8_t(y), std::uint8_t(y), std::uint8_t(y), std::uint8_t(y),
                                    std::uint8_t(u), std::uint8_t(v)};
  auto r = vn::codec::convert_nv12_to_bgra(nv12.data(), nv12.size(), 2, 2, 2);
  EXPECT_TRUE(r.ok()) << r.error();
  return {(*r)[0], (*r)[1], (*r)[2]};
}

}  // namespace

TEST(Nv12ToBgra, PixelVectors) {
  struct Case {
    int y, u, v, b, g, r;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},     {0, 128, 128, 0, 0, 0},     {126, 128, 128, 128, 128, 128},
      {235, 128, 128, 255, 255, 255}, {81, 90, 240, 0, 0, 255}, {255, 255, 255, 255, 125, 255},
  };
  for (const auto& c : cases) {
    auto bgr = bgr_of(c.y, c.u, c.v);
    EXPECT_EQ(bgr, (std::array<int, 3>{c.b, c.g, c.r})) << "Y=" << c.y << " U=" << c.u << " V=" << c.v;
  }
}

TEST(Nv12ToBgra, LayoutOddSizesAndAlpha) {
  // w = h = 5, stride 6: three chroma rows; the last column uses the pair at x = 4.
  const std::uint32_t w = 5, h = 5, s = 6;
  std::vector<std::uint8_t> nv12(s * h + s * 3, 16);
  for (std::uint32_t i = 0; i < s * 3; ++i) nv12[s * h + i] = 128;
  nv12[s * h + 2 * s + 4] = 255;  // U of the bottom-right block only
  auto r = vn::codec::convert_nv12_to_bgra(nv12.data(), nv12.size(), w, h, s);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), w * h * 4u);
  auto px = [&](int x, int y) { return &(*r)[(y * w + x) * 4]; };
  EXPECT_EQ(px(4, 4)[0], 255);  // B raised by U
  EXPECT_EQ(px(3, 4)[0], 0);    // the block to its left keeps neutral chroma
  EXPECT_EQ(px(4, 3)[0], 0);    // row 3 reads chroma row 1
  for (std::size_t i = 3; i < r->size(); i += 4) ASSERT_EQ((*r)[i], 255);
}

TEST(Nv12ToBgra, RefusesShortBuffersAndNarrowStrides) {
  std::vector<std::uint8_t> buf(1382399);
  auto r = vn::codec::convert_nv12_to_bgra(buf.data(), buf.size(), 1280, 720, 1280);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Decoding failed: truncated NV12 frame: expected at least 1382400 bytes, got 1382399");
  auto narrow = vn::codec::convert_nv12_to_bgra(buf.data(), buf.size(), 5, 2, 5);
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error(), "Decoding failed: NV12 stride 5 is smaller than frame width 5");
  auto big = vn::codec::convert_nv12_to_bgra(buf.data(), buf.size(), 16385, 2, 16386);
  EXPECT_EQ(big.error(), "Failed to initialize codec: invalid decoder dimensions: 16385x2");
}

TEST(KeyframeNal, StartCodesAndTypes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool key;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, true}, {{0, 0, 1, 0x68, 0xCE}, true},  {{0, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 0, 1, 0x41, 0x9A}, false}, {{0, 0, 0, 1}, false},         {{0, 0, 1, 0x65}, false},
      {{0xFF, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x65}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vn::codec::contains_keyframe_nal(c.bytes), c.key);
}

TEST(Fec, ParityRowsOfTheWire) {
  struct Case {
    std::size_t k, m;
    std::vector<std::uint8_t> parity_rows;
  } cases[] = {
      {2, 2, {3, 2, 2, 3}},
      {3, 2, {1, 1, 1, 15, 8, 6}},
      {4, 2, {27, 28, 18, 20, 28, 27, 20, 18}},
      {1, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto e = vn::fec::encoding_matrix(c.k, c.k + c.m);
    for (std::size_t r = 0; r < c.k; ++r)
      for (std::size_t col = 0; col < c.k; ++col) EXPECT_EQ(e[r * c.k + col], r == col ? 1 : 0);
    std::vector<std::uint8_t> rows(e.begin() + c.k * c.k, e.end());
    EXPECT_EQ(rows, c.parity_rows) << c.k << "+" << c.m;
  }
}

TEST(Fec, TwoPlusTwoExampleRebuildsFromParityOnly) {
  std::vector<std::uint8_t> block = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  const std::uint8_t* data[] = {&block[0], &block[2]};
  std::uint8_t* parity[] = {&block[4], &block[6]};
  vn::fec::encode(2, 2, 2, data, parity);
  EXPECT_EQ(block, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x0E, 0x07, 0x08}));
  std::uint8_t present[] = {0, 0, 1, 1};
  std::fill(block.begin(), block.begin() + 4, 0xAA);  // whatever stood there is ignored
  ASSERT_EQ(vn::fec::reconstruct(2, 2, 2, block.data(), present), 0);
  EXPECT_EQ(block, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x0E, 0x07, 0x08}));
}

TEST(Fec, AnyKOfNRebuildsTheDataAndLeavesMissingParity) {
  std::mt19937 rng(7);
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {3, 2}, {10, 4}, {20, 20}, {64, 16}, {200, 55}};
  for (auto [k, m] : shapes) {
    for (int round = 0; round < 5; ++round) {
      const std::size_t size = 1 + rng() % 300, n = k + m;
      std::vector<std::uint8_t> block(n * size);
      for (std::size_t i = 0; i < k * size; ++i) block[i] = static_cast<std::uint8_t>(rng());
      std::vector<const std::uint8_t*> d;
      std::vector<std::uint8_t*> p;
      for (std::size_t i = 0; i < k; ++i) d.push_back(&block[i * size]);
      for (std::size_t i = 0; i < m; ++i) p.push_back(&block[(k + i) * size]);
      vn::fec::encode(size, k, m, d.data(), p.data());
      const auto original = block;
      // Lose up to m shards at random; their bytes are zeroed as the client does.
      std::vector<std::uint8_t> present(n, 1);
      std::vector<std::size_t> idx(n);
      std::iota(idx.begin(), idx.end(), 0);
      std::shuffle(idx.begin(), idx.end(), rng);
      std::size_t lose = 1 + rng() % m;
      for (std::size_t i = 0; i < lose; ++i) {
        present[idx[i]] = 0;
        std::fill_n(&block[idx[i] * size], size, 0);
      }
      ASSERT_EQ(vn::fec::reconstruct(size, k, m, block.data(), present.data()), 0);
      for (std::size_t s = 0; s < n; ++s) {
        const bool data_or_kept = s < k || present[s];
        for (std::size_t b = 0; b < size; ++b)
          ASSERT_EQ(block[s * size + b], data_or_kept ? original[s * size + b] : 0)
              << k << "+" << m << " shard " << s;
      }
    }
  }
}

TEST(Fec, ArgumentFaultsAndTheFieldLimit) {
  std::vector<std::uint8_t> block(256 * 4, 0), present(256, 1);
  present[0] = 0;
  EXPECT_EQ(vn::fec::reconstruct(4, 254, 1, block.data(), present.data()), 0);  // 255 in all
  EXPECT_EQ(vn::fec::reconstruct(4, 255, 1, block.data(), present.data()), -1);
  EXPECT_EQ(vn::fec::reconstruct(4, 1, 255, block.data(), present.data()), -1);
  EXPECT_EQ(vn::fec::reconstruct(4, SIZE_MAX, 2, block.data(), present.data()), -1);  // no wrap-around
  EXPECT_EQ(vn::fec::reconstruct(0, 2, 2, block.data(), present.data()), -1);
  EXPECT_EQ(vn::fec::reconstruct(4, 0, 2, block.data(), present.data()), -1);
  EXPECT_EQ(vn::fec::reconstruct(4, 2, 0, block.data(), present.data()), -1);
  EXPECT_EQ(vn::fec::reconstruct(4, 2, 2, nullptr, present.data()), -1);
  EXPECT_EQ(vn::fec::reconstruct(4, 2, 2, block.data(), nullptr), -1);
  std::uint8_t too_few[] = {0, 1, 0, 0};
  block.assign(16, 0x5A);
  EXPECT_EQ(vn::fec::reconstruct(4, 2, 2, block.data(), too_few), -1);
  EXPECT_EQ(block, std::vector<std::uint8_t>(16, 0x5A));
}

TEST(Gcm, NistVectorsAndTampering) {
  struct Case {
    const char *key, *iv, *aad, *plain, *cipher, *tag;
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    auto key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad), plain = hex(c.plain), input = hex(c.cipher);
    auto tag = hex(c.tag);
    input.insert(input.end(), tag.begin(), tag.end());
    std::vector<std::uint8_t> out(input.size(), 0xEE);
    int n = vn::crypto::gcm128_decrypt(key.data(), iv.data(), aad.empty() ? nullptr : aad.data(), aad.size(),
                                       input.data(), input.size(), out.data());
    ASSERT_EQ(n, static_cast<int>(plain.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), plain);
    // One flipped bit in the ciphertext, the tag, the AAD or the nonce is refused, and `out`
    // then holds no plaintext.
    for (std::size_t bit = 0; bit < input.size() * 8; bit += 13) {
      auto bad = input;
      bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
      std::vector<std::uint8_t> o(input.size(), 0);
      ASSERT_EQ(vn::crypto::gcm128_decrypt(key.data(), iv.data(), aad.data(), aad.size(), bad.data(), bad.size(),
                                           o.data()),
                -1);
      if (!plain.empty()) EXPECT_NE(std::vector<std::uint8_t>(o.begin(), o.begin() + plain.size()), plain);
    }
    auto bad_iv = iv;
    bad_iv[11] ^= 0x80;
    EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), bad_iv.data(), aad.data(), aad.size(), input.data(),
                                         input.size(), out.data()),
              -1);
    if (!aad.empty()) {
      auto bad_aad = aad;
      bad_aad[0] ^= 1;
      EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), iv.data(), bad_aad.data(), bad_aad.size(), input.data(),
                                           input.size(), out.data()),
                -1);
    }
  }
}

TEST(Gcm, ArgumentFaultsLeaveOutUntouched) {
  std::vector<std::uint8_t> key(16), iv(12), in(32), out(32, 0x33);
  const auto before = out;
  EXPECT_EQ(vn::crypto::gcm128_decrypt(nullptr, iv.data(), nullptr, 0, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), nullptr, nullptr, 0, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), iv.data(), nullptr, 0, nullptr, in.size(), out.data()), -1);
  EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), iv.data(), nullptr, 0, in.data(), 15, out.data()), -1);
  EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), iv.data(), nullptr, 0, in.data(), 2147483648u, out.data()), -1);
  EXPECT_EQ(vn::crypto::gcm128_decrypt(key.data(), iv.data(), nullptr, 4, in.data(), in.size(), out.data()), -1);
  EXPECT_EQ(out, before);
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
  } cases[] = {
      {{'a', 'b'}, true},           {{0xF0, 0x9F, 0x98, 0x80}, true}, {{0xC3, 0x28}, false},
      {{0xC0, 0xAF}, false},        {{0xED, 0xA0, 0x80}, false},      {{0xF4, 0x90, 0x80, 0x80}, false},
      {{0xE2, 0x82}, false},        {{0xE2, 0x82, 0xAC}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vn::input::valid_utf8(c.bytes.data(), c.bytes.size()), c.ok);
}

TEST(Injection, AbsoluteNormalization) {
  EXPECT_EQ(vn::input::normalize(960, 1920), 32767);
  EXPECT_EQ(vn::input::normalize(540, 1080), 32767);
  EXPECT_EQ(vn::input::normalize(0, 1920), 0);
  EXPECT_EQ(vn::input::normalize(1919, 1920), 65500);
  EXPECT_EQ(vn::input::normalize(1079, 1080), 65474);
  EXPECT_EQ(vn::input::normalize(5, 0), 0);  // no screen: no division by zero
  EXPECT_EQ(vn::input::keycode_for_scan(0x1E), 38u);    // A
  EXPECT_EQ(vn::input::keycode_for_scan(0xE01D), 105u); // right Control
}

TEST(ControlReplies, DecodesTheSevenVariantsInBothForms) {
  using namespace vn::service_client;
  auto ok = [](std::string_view t) {
    auto r = decode_response(t);
    EXPECT_TRUE(r.ok()) << t << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Response{};
  };
  EXPECT_TRUE(std::holds_alternative<resp::CaptureStopped>(ok("\"CaptureStopped\"")));
  EXPECT_TRUE(std::holds_alternative<resp::Pong>(ok(" {\"Pong\" : null} ")));
  auto started = std::get<resp::CaptureStarted>(ok("{\"CaptureStarted\":{\"height\":1080,\"width\":1920,\"x\":1}}"));
  EXPECT_EQ(started.width, 1920u);
  EXPECT_EQ(started.height, 1080u);
  auto frame = std::get<resp::Frame>(ok("{\"Frame\":[4,2,16,18446744073709551615,32]}"));
  EXPECT_EQ(frame.stride, 16u);
  EXPECT_EQ(frame.data_len, 32u);
  EXPECT_EQ(std::get<resp::Error>(ok("{\"Error\":{\"message\":\"no\"}}")).message, "no");
  EXPECT_TRUE(std::get<resp::Status>(ok("{\"Status\":[true,1,2]}")).capturing);
  for (std::string_view bad : {"\"WebRtcStarted\"", "\"Frame\"", "{\"CaptureStarted\":{\"width\":1}}",
                               "{\"CaptureStarted\":{\"width\":4294967296,\"height\":1}}",
                               "{\"CaptureStarted\":{\"width\":-1,\"height\":1}}", "\"Pong\" x",
                               "{\"Status\":[true,1]}", "{\"Pong\":1}"}) {
    EXPECT_FALSE(decode_response(bad).ok()) << bad;
  }
}
