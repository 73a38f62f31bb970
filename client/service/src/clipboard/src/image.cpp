#include "clipboard/image.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>

#include "base/byte_order.h"

namespace clipboard {
namespace {

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return base::load_le<std::uint16_t>(&b[at]); }
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return base::load_le<std::uint32_t>(&b[at]); }
constexpr auto put32 = base::store_le<std::uint32_t>;

// ---- libpng ----

// Largest single chunk libpng may allocate (text, ICC profiles and the like).
constexpr png_alloc_size_t kChunkCap = 8u << 20;
constexpr png_uint_32 kMaxSide = 1'000'000;

struct ReadSource {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
};

void read_from(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
  if (src->data.size() - src->at < n) png_error(png, "truncated");
  std::memcpy(out, src->data.data() + src->at, n);
  src->at += n;
}

void write_to(png_structp png, png_bytep in, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), in, in + n);
}

void quiet_warning(png_structp, png_const_charp) {}
void jump_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Each axis scaled to 8 bits from a mask's contiguous run of bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m) {
      shift = std::countr_zero(m);
      bits = std::popcount(m);
    }
  }
  std::uint8_t of(std::uint32_t px) const {
    if (!bits) return 0;
    std::uint32_t v = (px & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

}  // namespace

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> data) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_error, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  RgbaImage out;
  std::vector<png_bytep> rows;
  ReadSource src{data, 0};
  volatile bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, kChunkCap);
    png_set_read_fn(png, &src, read_from);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (within_image_limits(w, h)) {
      png_set_expand(png);
      png_set_strip_16(png);
      png_set_gray_to_rgb(png);
      png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
      png_set_interlace_handling(png);
      png_read_update_info(png, info);
      if (png_get_rowbytes(png, info) == static_cast<png_size_t>(w) * 4) {
        out.width = w;
        out.height = h;
        out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
        rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.pixels.data() + static_cast<std::size_t>(y) * w * 4;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        ok = true;
      }
    }
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Bytes> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_error, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  Bytes out;
  std::vector<png_bytep> rows(image.height);
  volatile bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &out, write_to, nullptr);
    // Fixed for the process: the fingerprints of the same pixels must always match.
    png_set_compression_level(png, 6);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_PAETH);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::array<std::uint8_t, 14> bmp_file_header(std::span<const std::uint8_t> dib) {
  const std::uint32_t bi_size = u32(dib, 0);
  std::uint32_t table = 0;
  if (bi_size == 12) {
    // A core header has its bit count at 10 and 3-byte palette entries.
    const std::uint16_t bits = u16(dib, 10);
    if (bits <= 8) table = 3u * (1u << bits);
  } else {
    const std::uint16_t bits = u16(dib, 14);
    const std::uint32_t compression = u32(dib, 16);
    const std::uint32_t clr_used = u32(dib, 32);
    if (bits <= 8) {
      table = 4u * (clr_used != 0 ? clr_used : (1u << bits));
    } else if (bi_size == 40 && compression == 3) {
      table = 12;
    } else if (bi_size == 40 && compression == 6) {
      table = 16;  // alpha bit fields: four masks
    }
  }
  std::array<std::uint8_t, 14> h{};
  h[0] = 'B';
  h[1] = 'M';
  const std::uint64_t file_size = static_cast<std::uint64_t>(static_cast<std::uint32_t>(dib.size())) + 14;
  put32(&h[2],
        dib.size() > 0xFFFFFFFFull || file_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(file_size));
  put32(&h[10], 14u + bi_size + table);
  return h;
}

std::optional<DecodedBmp> decode_bmp(std::span<const std::uint8_t> f) {
  if (f.size() < 14 + 12 || f[0] != 'B' || f[1] != 'M') return std::nullopt;
  const std::uint32_t offset = u32(f, 10);
  const std::uint32_t hs = u32(f, 14);
  std::int64_t width = 0, height = 0;
  std::uint32_t bits = 0, compression = 0, clr_used = 0;
  std::uint32_t rmask = 0, gmask = 0, bmask = 0, amask = 0;
  const bool core = hs == 12;
  if (core) {
    width = u16(f, 18);
    height = u16(f, 20);
    bits = u16(f, 24);
  } else if (hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124) {
    if (f.size() < 14 + static_cast<std::size_t>(hs)) return std::nullopt;
    width = static_cast<std::int32_t>(u32(f, 18));
    height = static_cast<std::int32_t>(u32(f, 22));
    bits = u16(f, 28);
    compression = u32(f, 30);
    clr_used = u32(f, 46);
    std::size_t masks = 0;
    if (hs >= 52) masks = hs >= 56 ? 4 : 3;
    if (hs == 40 && compression == 3) masks = 3;
    if (hs == 40 && compression == 6) masks = 4;
    if (masks) {
      if (f.size() < 54 + masks * 4) return std::nullopt;
      rmask = u32(f, 54);
      gmask = u32(f, 58);
      bmask = u32(f, 62);
      if (masks == 4) amask = u32(f, 66);
    }
  } else {
    return std::nullopt;
  }
  const bool rle = compression == 1 || compression == 2;
  const bool fields = compression == 3 || compression == 6;
  if (compression > 3 && compression != 6) return std::nullopt;  // JPEG, PNG and unknown kinds
  if (compression == 1 && bits != 8) return std::nullopt;
  if (compression == 2 && bits != 4) return std::nullopt;
  if (fields && bits != 16 && bits != 32) return std::nullopt;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (top_down && rle) return std::nullopt;
  // Refused before any pixel is touched: the receive limit bounds what a DIB may declare.
  if (width <= 0 || height <= 0 ||
      !within_image_limits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    return std::nullopt;
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);

  std::vector<std::array<std::uint8_t, 3>> palette;  // r, g, b
  if (bits <= 8) {
    std::size_t n = clr_used != 0 ? clr_used : (1u << bits);
    if (n > 256) n = 256;
    const std::size_t entry = core ? 3 : 4;
    const std::size_t at = 14 + hs + (hs == 40 && fields ? 12 : 0);
    if (at + n * entry > f.size()) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = f.data() + at + i * entry;
      palette.push_back({p[2], p[1], p[0]});
    }
  }
  if (offset >= f.size()) return std::nullopt;
  std::span<const std::uint8_t> data = f.subspan(offset);

  DecodedBmp out;
  out.image.width = static_cast<std::uint32_t>(w);
  out.image.height = static_cast<std::uint32_t>(h);
  out.image.pixels.assign(w * h * 4, 0);
  auto pixel = [&](std::size_t x, std::size_t file_row) -> std::uint8_t* {
    const std::size_t y = top_down ? file_row : h - 1 - file_row;
    return out.image.pixels.data() + (y * w + x) * 4;
  };
  auto put_index = [&](std::uint8_t* p, std::size_t index) {
    if (index < palette.size()) {
      p[0] = palette[index][0];
      p[1] = palette[index][1];
      p[2] = palette[index][2];
    } else {
      p[0] = p[1] = p[2] = 0;
    }
    p[3] = 255;
  };

  if (rle) {
    // Pixels the stream skips stay at the first palette colour.
    std::vector<std::uint8_t> idx(w * h, 0);
    std::size_t x = 0, y = 0, i = 0;
    auto set = [&](std::uint8_t v) {
      if (x < w && y < h) idx[y * w + x] = v;
      ++x;
    };
    bool end = false;
    while (!end && i + 1 < data.size() && y < h) {
      const std::uint8_t count = data[i], value = data[i + 1];
      i += 2;
      if (count > 0) {
        for (std::uint8_t k = 0; k < count; ++k) {
          set(bits == 8 ? value : static_cast<std::uint8_t>((k % 2 == 0) ? value >> 4 : value & 0x0F));
        }
      } else if (value == 0) {
        x = 0;
        ++y;
      } else if (value == 1) {
        end = true;
      } else if (value == 2) {
        if (i + 1 >= data.size()) break;
        x += data[i];
        y += data[i + 1];
        i += 2;
      } else {
        const std::size_t n = value;
        const std::size_t bytes = bits == 8 ? n : (n + 1) / 2;
        if (i + bytes > data.size()) break;
        for (std::size_t k = 0; k < n; ++k) {
          set(bits == 8 ? data[i + k]
                        : static_cast<std::uint8_t>(k % 2 == 0 ? data[i + k / 2] >> 4 : data[i + k / 2] & 0x0F));
        }
        i += bytes + (bytes % 2);
      }
    }
    for (std::size_t row = 0; row < h; ++row) {
      for (std::size_t col = 0; col < w; ++col) put_index(pixel(col, row), idx[row * w + col]);
    }
    return out;
  }

  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bits + 31) / 32 * 4;
  if (stride * h > data.size()) return std::nullopt;  // the pixels must fit the copy
  Channel r, g, b, a;
  if (bits == 16) {
    r = Channel(fields ? rmask : 0x7C00);
    g = Channel(fields ? gmask : 0x03E0);
    b = Channel(fields ? bmask : 0x001F);
    a = Channel(fields ? amask : 0);
  } else if (bits == 32 && fields) {
    r = Channel(rmask);
    g = Channel(gmask);
    b = Channel(bmask);
    a = Channel(amask);
  }
  out.has_alpha = bits == 32 && (!fields || amask != 0);
  if (bits == 16 && amask != 0) out.has_alpha = true;
  for (std::size_t row = 0; row < h; ++row) {
    const std::uint8_t* src = data.data() + row * stride;
    for (std::size_t col = 0; col < w; ++col) {
      std::uint8_t* p = pixel(col, row);
      switch (bits) {
        case 1: put_index(p, (src[col / 8] >> (7 - col % 8)) & 1); break;
        case 4: put_index(p, col % 2 == 0 ? src[col / 2] >> 4 : src[col / 2] & 0x0F); break;
        case 8: put_index(p, src[col]); break;
        case 24:
          p[0] = src[col * 3 + 2];
          p[1] = src[col * 3 + 1];
          p[2] = src[col * 3];
          p[3] = 255;
          break;
        case 16: {
          const std::uint32_t v = u16(data, row * stride + col * 2);
          p[0] = r.of(v);
          p[1] = g.of(v);
          p[2] = b.of(v);
          p[3] = a.bits ? a.of(v) : 255;
          break;
        }
        case 32:
          if (!fields) {
            p[0] = src[col * 4 + 2];
            p[1] = src[col * 4 + 1];
            p[2] = src[col * 4];
            p[3] = src[col * 4 + 3];
          } else {
            const std::uint32_t v = u32(data, row * stride + col * 4);
            p[0] = r.of(v);
            p[1] = g.of(v);
            p[2] = b.of(v);
            p[3] = a.bits ? a.of(v) : 255;
          }
          break;
      }
    }
  }
  return out;
}

Bytes build_dib(const RgbaImage& image) {
  const std::size_t w = image.width, h = image.height;
  Bytes dib(40 + w * h * 4, 0);
  put32(&dib[0], 40);
  put32(&dib[4], image.width);
  put32(&dib[8], image.height);
  dib[12] = 1;
  dib[14] = 32;
  put32(&dib[20], static_cast<std::uint32_t>(static_cast<std::uint64_t>(w) * h * 4));
  std::uint8_t* out = dib.data() + 40;
  for (std::size_t row = 0; row < h; ++row) {
    const std::uint8_t* src = image.pixels.data() + (h - 1 - row) * w * 4;  // bottom row first
    for (std::size_t x = 0; x < w; ++x, out += 4, src += 4) {
      out[0] = src[2];
      out[1] = src[1];
      out[2] = src[0];
      out[3] = src[3];
    }
  }
  return dib;
}

std::optional<Bytes> dib_to_png(std::span<const std::uint8_t> dib) {
  if (dib.size() < 40) return std::nullopt;
  const auto header = bmp_file_header(dib);
  Bytes file;
  file.reserve(dib.size() + header.size());
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), dib.begin(), dib.end());
  auto decoded = decode_bmp(file);
  if (!decoded) return std::nullopt;
  auto& px = decoded->image.pixels;
  bool any_alpha = false;
  for (std::size_t i = 3; i < px.size(); i += 4) any_alpha = any_alpha || px[i] != 0;
  if (!any_alpha) {
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  }
  return encode_png(decoded->image);
}

}  // namespace clipboard
