#include "gpu_pipeline/nv12_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace gpu_pipeline {
namespace {

using platform::x11::Rect;

struct Picture {
  int width, height, stride;
  std::vector<std::uint8_t> bgra;
  Picture(int w, int h, std::uint32_t seed) : width(w), height(h), stride(w * 4 + 64), bgra(std::size_t(stride) * h) {
    for (auto& b : bgra) {
      seed = seed * 1664525u + 1013904223u;
      b = std::uint8_t(seed >> 24);
    }
  }
};

struct Frame {
  AVFrame* f = av_frame_alloc();
  Frame(int w, int h) {
    f->format = AV_PIX_FMT_NV12;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
  }
  ~Frame() { av_frame_free(&f); }
  std::uint8_t y(int x, int row) const { return f->data[0][row * f->linesize[0] + x]; }
  // Both chroma samples of the pair that covers pixel x of chroma row `row`.
  std::uint16_t uv(int x, int row) const {
    const std::uint8_t* p = f->data[1] + row * f->linesize[1] + (x & ~1);
    return std::uint16_t(p[0] << 8 | p[1]);
  }
};

Frame convert_whole(Nv12Converter& c, const Picture& p) {
  Frame out(p.width, p.height);
  EXPECT_TRUE(c.convert(p.bgra.data(), p.stride, out.f).ok());
  return out;
}

bool inside(const Rect& r, int x, int y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }

// The converted parts equal a whole conversion of the new picture there, and everything else is
// still the conversion of the old picture, even though the new picture differs everywhere.
TEST(Nv12Regions, ConvertsExactlyTheDamagedRectangles) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<Rect> rects;
  } cases[] = {
      {"even part", 96, 64, {{16, 8, 32, 24}}},
      {"odd part grows", 96, 64, {{17, 9, 31, 23}}},
      {"single pixel", 96, 64, {{41, 33, 1, 1}}},
      {"two parts", 96, 64, {{0, 0, 10, 10}, {61, 47, 35, 17}}},
      {"whole rows", 96, 64, {{0, 20, 96, 7}}},
      {"edge of an odd-sized screen", 97, 63, {{90, 56, 7, 7}}},
      {"beyond the screen is clipped", 96, 64, {{-5, -5, 12, 12}, {90, 60, 40, 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = Nv12Converter::create(c.w, c.h, c.w, c.h);
    ASSERT_TRUE(conv.ok()) << conv.error();
    const Picture before(c.w, c.h, 1), after(c.w, c.h, 2);
    Frame old_whole = convert_whole(*conv, before), new_whole = convert_whole(*conv, after);
    Frame parts = convert_whole(*conv, before);
    ASSERT_TRUE(conv->convert_parts(after.bgra.data(), after.stride, c.rects, parts.f).ok());
    std::vector<Rect> grown;
    for (const auto& r : c.rects) grown.push_back(conv->converted_bounds(r));
    int wrong = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        bool in = false;
        for (const auto& g : grown) in = in || inside(g, x, y);
        const Frame& want = in ? new_whole : old_whole;
        if (parts.y(x, y) != want.y(x, y)) ++wrong;
        if (y % 2 == 0 && x % 2 == 0 && parts.uv(x, y / 2) != want.uv(x, y / 2)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Rows a part carried unchanged are moved in the picture, the rest of the part converted: the
// result is the whole conversion of the new picture. A move that does not keep to a part, or to
// whole chroma pairs, is not taken, and the part is converted as before.
TEST(Nv12Regions, MovedRowsAreMovedAndTheRestConverted) {
  using platform::x11::Move;
  constexpr int kW = 128, kH = 96;
  struct Case {
    const char* name;
    Rect part;
    std::vector<std::pair<int, int>> rows;  // rows [first, last) of the part take those dy below
    int dy;
    std::vector<Move> moves;
    bool taken;
  } cases[] = {
      {"up", {16, 8, 64, 72}, {{8, 64}}, 16, {{{16, 8, 64, 56}, 16}}, true},
      {"down", {16, 8, 64, 72}, {{24, 80}}, -16, {{{16, 24, 64, 56}, -16}}, true},
      {"two runs of one part",
       {16, 8, 64, 72},
       {{8, 30}, {34, 64}},
       8,
       {{{16, 8, 64, 22}, 8}, {{16, 34, 64, 30}, 8}},
       true},
      {"odd columns: the edge columns converted", {17, 8, 63, 72}, {{8, 64}}, 16, {{{18, 8, 62, 56}, 16}}, true},
      {"odd rows: not taken", {16, 8, 64, 72}, {{8, 64}}, 16, {{{16, 9, 64, 55}, 16}}, false},
      {"from outside the part: not taken", {16, 8, 64, 72}, {{8, 64}}, 16, {{{16, 8, 64, 64}, 16}}, false},
      {"outside every part: not taken", {16, 8, 64, 72}, {{8, 64}}, 16, {{{96, 8, 16, 40}, 16}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = Nv12Converter::create(kW, kH, kW, kH);
    ASSERT_TRUE(conv.ok());
    // The new picture: the old one, with the part's rows moved where the case says and noise in
    // the part's other rows.
    const Picture before(kW, kH, 1), noise(kW, kH, 2);
    Picture after = before;
    for (int y = c.part.y; y < c.part.y + c.part.height; ++y) {
      bool moved = false;
      for (const auto& [a, b] : c.rows) moved = moved || (y >= a && y < b);
      const Picture& from = moved ? before : noise;
      const int src = moved ? y + c.dy : y;
      std::memcpy(after.bgra.data() + std::size_t(y) * after.stride + c.part.x * 4,
                  from.bgra.data() + std::size_t(src) * from.stride + c.part.x * 4, std::size_t(c.part.width) * 4);
    }
    const Frame want = convert_whole(*conv, after);
    Frame got = convert_whole(*conv, before);
    const std::vector<Rect> parts{c.part};
    ASSERT_TRUE(conv->convert_parts(after.bgra.data(), after.stride, parts, got.f, c.moves).ok());
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) wrong += (got.y(x, y) != want.y(x, y)) + (got.uv(x, y / 2) != want.uv(x, y / 2));
    EXPECT_EQ(wrong, 0);
    // Taken or not: a picture whose part holds marks keeps them where a move was taken.
    Frame marked = convert_whole(*conv, before);
    for (int y = c.part.y; y < c.part.y + c.part.height; ++y)
      std::memset(marked.f->data[0] + y * marked.f->linesize[0] + c.part.x, 7, std::size_t(c.part.width));
    ASSERT_TRUE(conv->convert_parts(after.bgra.data(), after.stride, parts, marked.f, c.moves).ok());
    const Move& m = c.moves[0];
    EXPECT_EQ(marked.y(m.to.x + m.to.width / 2, m.to.y + m.to.height / 2) == 7, c.taken);
  }
}

TEST(Nv12Regions, ConvertedBounds) {
  auto conv = Nv12Converter::create(33, 17, 33, 17);
  ASSERT_TRUE(conv.ok());
  struct Case {
    Rect in, want;
  } cases[] = {
      // Even rows for the chroma pairs, whole 16-pixel columns for the scaler's vector stores.
      {{4, 6, 8, 2}, {0, 6, 16, 2}},     {{3, 5, 4, 4}, {0, 4, 16, 6}}, {{17, 1, 16, 1}, {16, 0, 17, 2}},
      {{31, 15, 2, 2}, {16, 14, 17, 3}},  // the odd last column and row stay inside
      {{-3, -3, 5, 5}, {0, 0, 16, 2}},   {{40, 20, 5, 5}, {}},          {{5, 5, 0, 3}, {}},
  };
  for (const auto& c : cases) {
    const Rect got = conv->converted_bounds(c.in);
    EXPECT_EQ(got.width == 0 ? Rect{} : got, c.want.width == 0 ? Rect{} : c.want)
        << c.in.x << "," << c.in.y << " " << c.in.width << "x" << c.in.height;
  }
}

TEST(Nv12Regions, WholeScreenSizeChangeAndScalingConvertEverything) {
  const Picture p(96, 64, 3);
  auto same = Nv12Converter::create(96, 64, 96, 64);
  ASSERT_TRUE(same.ok());
  const Frame whole = convert_whole(*same, p);
  auto equal = [](const Frame& a, const Frame& b) {
    if (a.f->width != b.f->width || a.f->height != b.f->height) return false;
    for (int y = 0; y < a.f->height; ++y)
      for (int x = 0; x < a.f->width; ++x)
        if (a.y(x, y) != b.y(x, y) || a.uv(x, y / 2) != b.uv(x, y / 2)) return false;
    return true;
  };
  {
    Frame f = convert_whole(*same, Picture(96, 64, 9));
    const std::vector<Rect> all{{0, 0, 96, 64}};
    ASSERT_TRUE(same->convert_parts(p.bgra.data(), p.stride, all, f.f).ok());
    EXPECT_TRUE(equal(f, whole));
  }
  {
    // A picture of another size is replaced by one of the converter's size, converted whole.
    Frame f(48, 32);
    const std::vector<Rect> part{{0, 0, 4, 4}};
    ASSERT_TRUE(same->convert_parts(p.bgra.data(), p.stride, part, f.f).ok());
    EXPECT_EQ(f.f->width, 96);
    EXPECT_EQ(f.f->height, 64);
    EXPECT_TRUE(equal(f, whole));
  }
  {
    auto scaling = Nv12Converter::create(96, 64, 48, 32);
    ASSERT_TRUE(scaling.ok());
    Frame want(48, 32), got(48, 32);
    ASSERT_TRUE(scaling->convert(p.bgra.data(), p.stride, want.f).ok());
    const std::vector<Rect> part{{0, 0, 4, 4}};
    ASSERT_TRUE(scaling->convert_parts(p.bgra.data(), p.stride, part, got.f).ok());
    EXPECT_TRUE(equal(got, want));
  }
}

}  // namespace
}  // namespace gpu_pipeline
