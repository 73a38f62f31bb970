// The library's pure parts: the BGRA formula, key-frame detection and the control-port reply
// decoder (its FEC and AES-GCM are velmora_crypto's, tested there).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "input/injector.h"
#include "service_client/service_client.h"

namespace vn = velmora_native;

namespace {

// A 2x2 picture with one Y value and one chroma pair, converted.
std::array<int, 3> bgr_of(int y, int u, int v) {
  std::vector<std::uint8_t> nv12 = {std::uint8_t(y), std::uint8_t(y), std::uint8_t(y),
                                    std::uint8_t(y), std::uint8_t(u), std::uint8_t(v)};
  auto r = vn::codec::convert_nv12_to_bgra(nv12.data(), nv12.size(), 2, 2, 2);
  EXPECT_TRUE(r.ok()) << r.error();
  return {(*r)[0], (*r)[1], (*r)[2]};
}

}  // namespace

TEST(Nv12ToBgra, PixelVectors) {
  struct Case {
    int y, u, v, b, g, r;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},        {0, 128, 128, 0, 0, 0},   {126, 128, 128, 128, 128, 128},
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

// The vectorised converter against the formula written out per pixel, on random planes whose
// odd width spans two tiles, from both the planar (I420) and interleaved (NV12) layouts.
TEST(Nv12ToBgra, PlanarAndInterleavedMatchTheFormula) {
  const std::uint32_t w = 517, h = 5, cw = 259, ch = 3, ys = 520, cs = 264;
  std::mt19937 rng(47);
  std::vector<std::uint8_t> y(ys * h), u(cs * ch), v(cs * ch), uv(2 * cs * ch);
  for (auto* p : {&y, &u, &v})
    for (auto& b : *p) b = std::uint8_t(rng());
  for (std::uint32_t r = 0; r < ch; ++r)
    for (std::uint32_t x = 0; x < cw; ++x) {
      uv[r * 2 * cs + 2 * x] = u[r * cs + x];
      uv[r * 2 * cs + 2 * x + 1] = v[r * cs + x];
    }
  auto clamp = [](int x) { return std::uint8_t(x <= 0 ? 0 : x >= 255 ? 255 : x); };
  std::vector<std::uint8_t> want(w * h * 4);
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int c = 298 * std::max<int>(y[r * ys + x], 16) - 4640;
      const int d = u[r / 2 * cs + x / 2] - 128, e = v[r / 2 * cs + x / 2] - 128;
      std::uint8_t* o = &want[(r * w + x) * 4];
      o[0] = clamp((c + 516 * d) >> 8);
      o[1] = clamp((c - 100 * d - 208 * e) >> 8);
      o[2] = clamp((c + 409 * e) >> 8);
      o[3] = 255;
    }
  std::vector<std::uint8_t> planar(w * h * 4), interleaved(w * h * 4);
  media::yuv420_to_bgra({y.data(), ys, u.data(), v.data(), cs, 1}, w, h, planar.data());
  media::yuv420_to_bgra({y.data(), ys, uv.data(), uv.data() + 1, 2 * cs, 2}, w, h, interleaved.data());
  EXPECT_EQ(planar, want);
  EXPECT_EQ(interleaved, want);
}

TEST(KeyframeNal, StartCodesAndTypes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool key;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, true},
      {{0, 0, 1, 0x68, 0xCE}, true},
      {{0, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 0, 1, 0x41, 0x9A}, false},
      {{0, 0, 0, 1}, false},
      {{0, 0, 1, 0x65}, false},
      {{0xFF, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x65}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vn::codec::contains_keyframe_nal(c.bytes), c.key);
}

TEST(Decoder, PicturesOfAnotherSizeAreRefusedAndCounted) {
  // A real 320x240 H.264 stream, one access unit after each access unit delimiter.
  const auto path = std::filesystem::temp_directory_path() / ("velmora-size-" + std::to_string(::getpid()) + ".h264");
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 3 -pix_fmt yuv420p "
      "-c:v libx264 -bf 0 -x264-params aud=1 -f h264 " +
      path.string();
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(path);
  const std::uint8_t aud[] = {0, 0, 0, 1, 9};
  std::vector<std::size_t> starts;
  for (auto it = stream.begin(); (it = std::search(it, stream.end(), std::begin(aud), std::end(aud))) != stream.end();
       ++it)
    starts.push_back(static_cast<std::size_t>(it - stream.begin()));
  ASSERT_EQ(starts.size(), 3u);
  starts.push_back(stream.size());

  ASSERT_TRUE(vn::codec::create_decoder(vn::codec::Codec::H264, 640, 480).ok());
  const auto before = vn::codec::refused_pictures();
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    auto r = vn::codec::decode(stream.data() + starts[i], static_cast<std::uint32_t>(starts[i + 1] - starts[i]));
    ASSERT_FALSE(r.ok()) << "unit " << i << " handed out " << r->size << " bytes";
    EXPECT_EQ(r.err().text, "Decoding failed: decoded picture is 320x240, the decoder was created for 640x480");
    EXPECT_TRUE(r.err().logged);
  }
  EXPECT_EQ(vn::codec::refused_pictures() - before, 3u);
  vn::codec::destroy_decoder();
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
  } cases[] = {
      {{'a', 'b'}, true},          {{0xF0, 0x9F, 0x98, 0x80}, true},  {{0xC3, 0x28}, false}, {{0xC0, 0xAF}, false},
      {{0xED, 0xA0, 0x80}, false}, {{0xF4, 0x90, 0x80, 0x80}, false}, {{0xE2, 0x82}, false}, {{0xE2, 0x82, 0xAC}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(vn::input::valid_utf8(c.bytes.data(), c.bytes.size()), c.ok);
}

TEST(Injection, AbsoluteNormalization) {
  EXPECT_EQ(vn::input::normalize(960, 1920), 32767);
  EXPECT_EQ(vn::input::normalize(540, 1080), 32767);
  EXPECT_EQ(vn::input::normalize(0, 1920), 0);
  EXPECT_EQ(vn::input::normalize(1919, 1920), 65500);
  EXPECT_EQ(vn::input::normalize(1079, 1080), 65474);
  EXPECT_EQ(vn::input::normalize(5, 0), 0);              // no screen: no division by zero
  EXPECT_EQ(vn::input::keycode_for_scan(0x1E), 38u);     // A
  EXPECT_EQ(vn::input::keycode_for_scan(0xE01D), 105u);  // right Control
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
  for (std::string_view bad :
       {"\"WebRtcStarted\"", "\"Frame\"", "{\"CaptureStarted\":{\"width\":1}}",
        "{\"CaptureStarted\":{\"width\":4294967296,\"height\":1}}", "{\"CaptureStarted\":{\"width\":-1,\"height\":1}}",
        "\"Pong\" x", "{\"Status\":[true,1]}", "{\"Pong\":1}"}) {
    EXPECT_FALSE(decode_response(bad).ok()) << bad;
  }
}
