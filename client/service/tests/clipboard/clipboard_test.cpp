// Fingerprints, the DIB forms and their conversions, and the reads and writes over the fake
// clipboard and over the X11 selection of a private Xvfb.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "clipboard/access.h"
#include "clipboard/fingerprint.h"
#include "base/excerpt.h"
#include "clipboard/image.h"
#include "clipboard/image_gate.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/clipboard/x11_clipboard.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

namespace clipboard {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A DIB header of `size` bytes with the fields the header synthesis reads.
Bytes dib_header(std::uint32_t size, std::uint16_t bits, std::uint32_t compression, std::uint32_t clr_used,
                 std::int32_t w = 1, std::int32_t h = 1) {
  Bytes d(std::max<std::uint32_t>(size, 40), 0);
  put32(d, 0, size);
  put32(d, 4, static_cast<std::uint32_t>(w));
  put32(d, 8, static_cast<std::uint32_t>(h));
  d[12] = 1;
  d[14] = static_cast<std::uint8_t>(bits);
  put32(d, 16, compression);
  put32(d, 32, clr_used);
  return d;
}

RgbaImage image(std::uint32_t w, std::uint32_t h, Bytes px) { return RgbaImage{w, h, std::move(px)}; }

// ---- Fingerprints ----

TEST(ClipboardFingerprint, SipHash13MatchesAPythonReference) {
  test_support::TempDir dir;
  const auto script = dir.path / "siphash13.py";
  std::ofstream(script) << R"(import sys
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def rnd(v):
    v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
    v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16) ^ v[2]
    v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21) ^ v[0]
    v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)
def siphash13(data, k0=0, k1=0):
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
    n = len(data)
    tail = data[n - n % 8:] + bytes(8 - n % 8)
    blocks = [data[i:i + 8] for i in range(0, n - n % 8, 8)]
    last = int.from_bytes(tail[:8], 'little') | ((n & 0xff) << 56)
    for m in [int.from_bytes(b, 'little') for b in blocks] + [last]:
        v[3] ^= m; rnd(v); v[0] ^= m
    v[2] ^= 0xff
    for _ in range(3): rnd(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]
for arg in sys.argv[1:]:
    k0, k1, hexdata = arg.split(':')
    print(siphash13(bytes.fromhex(hexdata), int(k0), int(k1)))
)";
  struct Case {
    std::uint64_t k0, k1;
    Bytes data;
  };
  std::vector<Case> cases;
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 64, 1000}) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 11);
    cases.push_back({0, 0, d});
  }
  cases.push_back({0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
  cases.push_back({0, 0, bytes_of("text\xFF\xFF")});
  std::string cmd = "/usr/bin/python3 " + script.string();
  for (const auto& c : cases) {
    std::string hex;
    char buf[3];
    for (auto b : c.data) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    cmd += " " + std::to_string(c.k0) + ":" + std::to_string(c.k1) + ":" + hex;
  }
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    unsigned long long want = 0;
    ASSERT_EQ(std::fscanf(p, "%llu", &want), 1);
    EXPECT_EQ(siphash13(c.data, c.k0, c.k1), want) << "length " << c.data.size();
  }
  pclose(p);
}

TEST(ClipboardFingerprint, TaggedInputsKeepKindsApart) {
  EXPECT_EQ(fingerprint_text(""), siphash13(bytes_of("text\xFF\xFF")));
  const Bytes empty_image{'i', 'm', 'a', 'g', 'e', 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(fingerprint_image({}), siphash13(empty_image));
  Bytes tagged{'i', 'm', 'a', 'g', 'e', 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(fingerprint_image(bytes_of("abc")), siphash13(tagged));
  EXPECT_NE(fingerprint_text("abc"), fingerprint_image(bytes_of("abc")));
  EXPECT_NE(fingerprint_text("abc"), fingerprint_text("abd"));
}

// ---- DIB forms ----

TEST(ClipboardDib, PixelDataOffsetsOfTheHeaderKinds) {
  struct Case {
    const char* what;
    Bytes dib;
    std::uint32_t offset;
  };
  Bytes core(40, 0);
  put32(core, 0, 12);
  core[10] = 8;  // bit count of a core header
  const std::vector<Case> cases = {
      {"40-byte bit fields", dib_header(40, 32, 3, 0), 66},
      {"8-bit, no colours used", dib_header(40, 8, 0, 0), 1078},
      {"8-bit, 16 colours used", dib_header(40, 8, 0, 16), 14 + 40 + 64},
      {"24-bit RGB", dib_header(40, 24, 0, 0), 54},
      {"32-bit bit fields, 124-byte header", dib_header(124, 32, 3, 0), 138},
      {"40-byte alpha bit fields", dib_header(40, 32, 6, 0), 14 + 40 + 16},
      {"core header, 8 bits, 3-byte entries", core, 14 + 12 + 768},
  };
  for (const auto& c : cases) {
    auto h = bmp_file_header(c.dib);
    EXPECT_EQ(h[0], 'B');
    EXPECT_EQ(h[1], 'M');
    EXPECT_EQ(get32(h, 2), c.dib.size() + 14) << c.what;
    EXPECT_EQ(get32(h, 6), 0u);
    EXPECT_EQ(get32(h, 10), c.offset) << c.what;
  }
}

TEST(ClipboardDib, WrittenLayoutIsBottomUpBgra) {
  const Bytes two_by_one = build_dib(image(2, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(two_by_one.size(), 48u);
  EXPECT_EQ(get32(two_by_one, 0), 40u);
  EXPECT_EQ(get32(two_by_one, 4), 2u);
  EXPECT_EQ(get32(two_by_one, 8), 1u);
  EXPECT_EQ(two_by_one[12], 1);
  EXPECT_EQ(two_by_one[14], 32);
  EXPECT_EQ(get32(two_by_one, 16), 0u);
  EXPECT_EQ(get32(two_by_one, 20), 8u);
  EXPECT_EQ(Bytes(two_by_one.begin() + 40, two_by_one.end()), (Bytes{3, 2, 1, 4, 7, 6, 5, 8}));

  const Bytes one_by_two = build_dib(image(1, 2, {10, 11, 12, 13, 20, 21, 22, 23}));  // top, then bottom
  EXPECT_EQ(Bytes(one_by_two.begin() + 40, one_by_two.end()), (Bytes{22, 21, 20, 23, 12, 11, 10, 13}));
}

TEST(ClipboardDib, RoundTripKeepsAlphaAndAllZeroAlphaBecomesOpaque) {
  const RgbaImage mixed = image(2, 1, {10, 20, 30, 0, 40, 50, 60, 1});
  auto png = dib_to_png(build_dib(mixed));
  ASSERT_TRUE(png);
  auto back = decode_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, mixed.pixels) << "one pixel of alpha 1 keeps every alpha";

  auto clear = dib_to_png(build_dib(image(2, 1, {10, 20, 30, 0, 40, 50, 60, 0})));
  ASSERT_TRUE(clear);
  EXPECT_EQ(decode_png(*clear)->pixels, (Bytes{10, 20, 30, 255, 40, 50, 60, 255}));
  // The encoder is fixed: the same pixels give the same bytes.
  EXPECT_EQ(dib_to_png(build_dib(mixed)), png);
}

TEST(ClipboardDib, OtherHeaderKindsDecode) {
  // Core header, 1 bit, 2×2, palette black/white (3-byte entries), rows padded to 4 bytes.
  Bytes core(12, 0);
  put32(core, 0, 12);
  core[4] = 2;   // width
  core[6] = 2;   // height
  core[8] = 1;   // planes
  core[10] = 1;  // bits
  core.insert(core.end(), {0, 0, 0, 255, 255, 255});
  core.insert(core.end(), {0x40, 0, 0, 0, 0x80, 0, 0, 0});  // bottom row: black, white; top: white, black
  core.resize(40, 0);                                       // a clipboard DIB holds 40 bytes at least
  auto png = dib_to_png(core);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_png(*png)->pixels, (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}));

  // 24-bit top-down.
  Bytes rgb = dib_header(40, 24, 0, 0, 1, -2);
  rgb.insert(rgb.end(), {1, 2, 3, 0, 4, 5, 6, 0});
  EXPECT_EQ(decode_png(*dib_to_png(rgb))->pixels, (Bytes{3, 2, 1, 255, 6, 5, 4, 255}));

  // 16-bit 5-6-5 bit fields after a 40-byte header.
  Bytes fields = dib_header(40, 16, 3, 0, 2, 1);
  Bytes masks(12);
  put32(masks, 0, 0xF800);
  put32(masks, 4, 0x07E0);
  put32(masks, 8, 0x001F);
  fields.insert(fields.end(), masks.begin(), masks.end());
  fields.insert(fields.end(), {0x00, 0xF8, 0x1F, 0x00});  // red, blue
  EXPECT_EQ(decode_png(*dib_to_png(fields))->pixels, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));

  // 40-byte alpha bit fields: the fourth mask is counted.
  Bytes alpha = dib_header(40, 32, 6, 0, 1, 1);
  Bytes amasks(16);
  put32(amasks, 0, 0x00FF0000);
  put32(amasks, 4, 0x0000FF00);
  put32(amasks, 8, 0x000000FF);
  put32(amasks, 12, 0xFF000000);
  alpha.insert(alpha.end(), amasks.begin(), amasks.end());
  alpha.insert(alpha.end(), {3, 2, 1, 128});
  EXPECT_EQ(decode_png(*dib_to_png(alpha))->pixels, (Bytes{1, 2, 3, 128}));

  // 8-bit RLE: a run of 2 of colour 1, end of bitmap.
  Bytes rle = dib_header(40, 8, 1, 2, 2, 1);
  rle.insert(rle.end(), {0, 0, 0, 0, 9, 8, 7, 0});
  rle.insert(rle.end(), {2, 1, 0, 1});
  EXPECT_EQ(decode_png(*dib_to_png(rle))->pixels, (Bytes{7, 8, 9, 255, 7, 8, 9, 255}));
}

TEST(ClipboardDib, MalformedBitmapsGiveNothing) {
  EXPECT_FALSE(dib_to_png(Bytes(39, 0))) << "below 40 bytes";
  Bytes jpeg = dib_header(40, 24, 4, 0);
  jpeg.resize(100);
  EXPECT_FALSE(dib_to_png(jpeg)) << "JPEG-compressed";
  // Declares 8192 × 4097 pixels: refused before any pixel is read or allocated.
  Bytes huge = dib_header(40, 32, 0, 0, 8192, 4097);
  huge.resize(1000);
  EXPECT_FALSE(dib_to_png(huge));
  // Pixel data shorter than the rows it declares.
  Bytes short_rows = dib_header(40, 32, 0, 0, 4, 4);
  short_rows.resize(40 + 4 * 4 * 4 - 1);
  EXPECT_FALSE(dib_to_png(short_rows));
  short_rows.push_back(0);
  EXPECT_TRUE(dib_to_png(short_rows));
  EXPECT_FALSE(decode_png(bytes_of("\x89PNG\r\n\x1a\nnot really")));
}

TEST(ClipboardDib, DamagedBitmapsAndPngsNeverReadOutOfBounds) {
  // Every kind of header, then damage at every offset and cuts at every length: each either
  // decodes or gives nothing (the sanitizer build checks the reads).
  std::vector<Bytes> seeds;
  Bytes rle = dib_header(40, 8, 1, 2, 4, 3);
  rle.insert(rle.end(), {0, 0, 0, 0, 9, 8, 7, 0, 3, 1, 0, 0, 0, 2, 5, 5, 0, 3, 1, 0, 1, 0, 0, 1});
  seeds.push_back(rle);
  Bytes rle4 = dib_header(40, 4, 2, 2, 5, 2);
  rle4.insert(rle4.end(), {0, 0, 0, 0, 9, 8, 7, 0, 5, 0x12, 0, 0, 0, 3, 0x12, 0x10, 0, 1});
  seeds.push_back(rle4);
  seeds.push_back(build_dib(image(3, 2, Bytes(24, 100))));
  Bytes v5 = dib_header(124, 32, 3, 0, 2, 2);
  put32(v5, 40, 0x00FF0000);
  put32(v5, 44, 0x0000FF00);
  put32(v5, 48, 0x000000FF);
  put32(v5, 52, 0xFF000000);
  v5.resize(124 + 16, 0x77);
  seeds.push_back(v5);
  for (const auto& seed : seeds) {
    ASSERT_TRUE(dib_to_png(seed)) << "seed decodes";
    for (std::size_t at = 0; at < seed.size(); ++at) {
      // Large sizes are legal and only slow: the high bytes of width and height stay.
      if ((at >= 5 && at <= 7) || (at >= 9 && at <= 11)) continue;
      for (std::uint8_t v : {0x00, 0x01, 0x7F, 0xFF}) {
        Bytes d = seed;
        d[at] = v;
        (void)dib_to_png(d);
      }
    }
    for (std::size_t n = 0; n < seed.size(); ++n) (void)dib_to_png(Bytes(seed.begin(), seed.begin() + n));
  }
  const Bytes png = *encode_png(image(5, 4, Bytes(80, 33)));
  for (std::size_t n = 0; n < png.size(); ++n) {
    (void)decode_png(Bytes(png.begin(), png.begin() + n));
    Bytes d = png;
    d[n] ^= 0xFF;
    (void)decode_png(d);
  }
}

// ---- Reads and writes over the fake clipboard ----

class ClipboardAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { install_clipboard(fake); }
  void TearDown() override { install_clipboard(nullptr); }
  std::shared_ptr<platform::clipboard::FakeClipboard> fake = std::make_shared<platform::clipboard::FakeClipboard>();
};

TEST_F(ClipboardAccessTest, TextWinsAndIsCutAtNulAndEmptyTextCountsAsNone) {
  const Bytes png = *encode_png(image(1, 1, {1, 2, 3, 255}));
  fake->put_both("abc", png);
  EXPECT_EQ(read_clipboard(), ClipboardContent::of_text("abc"));
  fake->put_both(std::string("abc\0def", 7), png);
  EXPECT_EQ(read_clipboard(), ClipboardContent::of_text("abc"));
  fake->put_both("", png);
  auto content = read_clipboard();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->kind, ClipboardContent::Kind::Image);
  EXPECT_EQ(decode_png(content->png)->pixels, (Bytes{1, 2, 3, 255}));
  fake->put_text("");
  EXPECT_EQ(read_clipboard(), std::nullopt);
  fake->put_text(
      "a\xFF"
      "b\xED\xA0\x80");
  EXPECT_EQ(read_clipboard(), ClipboardContent::of_text("a\xEF\xBF\xBD"
                                                        "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST_F(ClipboardAccessTest, WritesReportFailureAndTheImageIsReadBack) {
  EXPECT_TRUE(write_clipboard_text(std::string("ab\0c", 4)));
  EXPECT_EQ(read_clipboard(), ClipboardContent::of_text("ab"));

  const Bytes png = *encode_png(image(2, 1, {9, 8, 7, 255, 6, 5, 4, 128}));
  auto [written, back] = write_clipboard_image(png);
  EXPECT_TRUE(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back, read_image_png()) << "the read-back is what a later read of the same state gives";
  EXPECT_EQ(decode_png(*back)->pixels, (Bytes{9, 8, 7, 255, 6, 5, 4, 128}));

  EXPECT_EQ(write_clipboard_image(bytes_of("not a png")), (std::pair<bool, std::optional<Bytes>>{false, std::nullopt}));
  fake->set_busy(true);
  EXPECT_FALSE(write_clipboard_text("x"));
  EXPECT_FALSE(write_clipboard_image(png).first);
  EXPECT_EQ(read_clipboard(), std::nullopt);
  install_clipboard(nullptr);
  EXPECT_EQ(read_clipboard(), std::nullopt);
  EXPECT_FALSE(write_clipboard_text("x"));
}

// ---- Over the X11 selection ----

TEST(ClipboardX11, ImageAndTextPutByTheHostReadBackByXclip) {
  auto x = capture_testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  auto clip = platform::clipboard::X11Clipboard::open((*x)->display());
  ASSERT_TRUE(clip.ok()) << clip.error();
  install_clipboard(std::shared_ptr<platform::clipboard::Clipboard>(std::move(*clip)));

  Bytes px(64 * 48 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 200;
  auto [written, back] = write_clipboard_image(*encode_png(image(64, 48, px)));
  ASSERT_TRUE(written);
  ASSERT_TRUE(back);
  auto out = capture_testing::run((*x)->display(), {"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), *back) << "the read-back is the PNG the selection serves";
  EXPECT_EQ(decode_png(*back)->pixels, px);
  EXPECT_EQ(fingerprint_image(*read_image_png()), fingerprint_image(*back));

  ASSERT_TRUE(write_clipboard_text("gr\xC3\xBC\xC3\x9F"));
  EXPECT_EQ(capture_testing::run((*x)->display(), {"xclip", "-selection", "clipboard", "-o"}).out,
            "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(read_clipboard(), ClipboardContent::of_text("gr\xC3\xBC\xC3\x9F"));
  install_clipboard(nullptr);
}

}  // namespace
}  // namespace clipboard

// ---- What a viewer's image may cost ----

// Whether an image of `bytes` would be let in now (or would wait) rather than be refused.
bool gate_has_room(runtime::Runtime& rt, clipboard::ImageGate& gate, const std::string& viewer, std::uint64_t bytes) {
  auto probe = rt.spawn(gate.enter(viewer, bytes));
  runtime::testing::settle(rt);
  if (probe.is_finished()) {
    auto r = rt.block_on(probe.join());
    return r.ok() && r->ok();
  }
  probe.abort();
  (void)rt.block_on(probe.join());
  return true;
}

TEST(ClipboardImageLimits, DeclaredSizeIsJudgedBeforeDecoding) {
  struct Case {
    std::uint64_t w, h;
    bool ok;
  } cases[] = {{7680, 4320, true},     {4320, 7680, true},
               {1, 1, true},           {7681, 4320, false},
               {7680, 4321, false},    {8192, 4096, false} /* more pixels than the largest screen */,
               {0, 5, false},          {5, 0, false},
               {33'177'601, 1, false}, {1ull << 32, 1ull << 32, false} /* the product would wrap in 64 bits times 4 */};
  for (const auto& c : cases) EXPECT_EQ(clipboard::within_image_limits(c.w, c.h), c.ok) << c.w << "x" << c.h;
  // An IHDR claiming more than the limit is refused by the decoder itself.
  std::vector<std::uint8_t> head{0x89, 'P', 'N', 'G',  0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                                 'R',  0,   0,   0x20, 0,    0,    0,    0x20, 0, 8, 6, 0,  0,   0};
  EXPECT_EQ(clipboard::png_declared_bytes(head), std::uint64_t{8192} * 8192 * 4);
  EXPECT_FALSE(clipboard::decode_png(head));
  EXPECT_FALSE(clipboard::png_declared_bytes(std::vector<std::uint8_t>(head.begin(), head.begin() + 20)));
  // A refused image is logged by its first bytes and its size.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(clipboard::image_excerpt(std::vector<std::uint8_t>(40, 0xab)), hex + base::excerpt_suffix(40));
  EXPECT_EQ(clipboard::image_excerpt(std::vector<std::uint8_t>{1, 2}), "0102");
}

// One image at a time on the host, whichever viewer sent it; over the viewer's budget or the
// host's an image is refused at once, and an image given up while it waited gives its bytes back.
TEST(ClipboardImageGate, OneTurnForAllViewersWithinTheirBudgets) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  clipboard::ImageGate gate(1500, 1000);
  auto first = rt.block_on(gate.enter("A", 600));
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = rt.spawn(gate.enter("A", 400));
  auto other = rt.spawn(gate.enter("B", 400));
  runtime::testing::settle(rt);  // the waiting ones have reserved their bytes
  EXPECT_FALSE(other.is_finished()) << "another viewer waits for the host's one turn too";
  auto over = rt.block_on(gate.enter("A", 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "1 bytes declared with 1000 bytes of this viewer's images in work (limit 1000)");
  EXPECT_FALSE(rt.block_on(gate.enter("A", 1001)).ok());
  auto crowded = rt.block_on(gate.enter("C", 200));
  ASSERT_FALSE(crowded.ok());
  EXPECT_EQ(crowded.error(), "200 bytes declared with 1400 bytes of all viewers' images in work (limit 1500)");
  EXPECT_TRUE(gate_has_room(rt, gate, "C", 100));
  runtime::testing::settle(rt);
  EXPECT_FALSE(second.is_finished()) << "waits for the first";
  EXPECT_FALSE(other.is_finished());
  { auto done = std::move(*first); }
  // One of the two waiting gets the turn, the other only once that one is done.
  ASSERT_TRUE(test_support::eventually([&] { return second.is_finished() || other.is_finished(); }));
  runtime::testing::settle(rt);
  ASSERT_NE(second.is_finished(), other.is_finished());
  auto& next = second.is_finished() ? second : other;
  auto& last = second.is_finished() ? other : second;
  {
    auto got = rt.block_on(next.join());
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->ok());
  }
  auto got = rt.block_on(last.join());
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok());
  { auto done = std::move(**got); }
  // Given up while waiting: its bytes come back, to the viewer and to the host.
  auto holding = rt.block_on(gate.enter("B", 100));
  ASSERT_TRUE(holding.ok());
  auto waiting = rt.spawn(gate.enter("A", 1000));
  runtime::testing::settle(rt);
  EXPECT_FALSE(gate_has_room(rt, gate, "A", 200));
  EXPECT_FALSE(gate_has_room(rt, gate, "C", 500));
  waiting.abort();
  (void)rt.block_on(waiting.join());
  EXPECT_TRUE(gate_has_room(rt, gate, "A", 200));
  EXPECT_TRUE(gate_has_room(rt, gate, "C", 500));
}
