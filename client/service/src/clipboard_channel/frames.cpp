#include "base/uuid.h"
#include "messages/json.h"
#include "clipboard_channel/clipboard.h"

namespace clipboard_channel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string image_frame(std::string data) {
  messages::Value v = messages::Value::object();
  v.set("data", std::move(data));
  v.set("format", "image");
  v.set("mime", "image/png");
  v.set("type", "clipboard");
  return messages::to_json(v);
}

std::string chunk_frame(std::size_t index, std::size_t count, std::size_t total, std::string data,
                        const std::string& transfer_id) {
  messages::Value v = messages::Value::object();
  v.set("chunk_count", static_cast<std::uint64_t>(count));
  v.set("chunk_index", static_cast<std::uint64_t>(index));
  v.set("data", std::move(data));
  v.set("format", "image_chunk");
  v.set("mime", "image/png");
  v.set("total_bytes", static_cast<std::uint64_t>(total));
  v.set("transfer_id", transfer_id);
  v.set("type", "clipboard");
  return messages::to_json(v);
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = in.size() - i; left > 0) {
    const std::uint32_t v = (in[i] << 16) | (left == 2 ? in[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<ClipboardBytes> decode_base64_strict(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  ClipboardBytes out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int d;
      if (c == '=' && last && k >= 4 - pad) {
        d = 0;
      } else {
        d = digit(c);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (!(last && pad == 2)) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (!(last && pad >= 1)) out.push_back(static_cast<std::uint8_t>(v));
    // Bits that carry no data must be zero.
    if (last && pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (last && pad == 1 && (v & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

std::string build_clipboard_text_frame(std::string_view text) {
  messages::Value v = messages::Value::object();
  v.set("format", "text");
  v.set("text", std::string(text));
  v.set("type", "clipboard");
  return messages::to_json(v);
}

base::Result<std::vector<std::string>> build_clipboard_image_frames(std::span<const std::uint8_t> png) {
  const std::size_t total = png.size();
  if (total == 0 || total > kClipboardPngLimit) return base::Err("clipboard PNG exceeds aggregate limit");
  if (total <= kClipboardChunkBytes) {
    auto frame = image_frame(encode_base64(png));
    if (frame.size() > kClipboardFrameBudget) return base::Err("legacy clipboard PNG frame exceeds SCTP budget");
    return std::vector<std::string>{std::move(frame)};
  }
  auto id = base::Uuid::new_v4();
  if (!id) return id.err();
  const std::string transfer_id = id->hyphenated();
  const std::size_t count = (total + kClipboardChunkBytes - 1) / kClipboardChunkBytes;
  std::vector<std::string> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * kClipboardChunkBytes;
    const std::size_t len = std::min(total, begin + kClipboardChunkBytes) - begin;
    auto frame = chunk_frame(i, count, total, encode_base64(png.subspan(begin, len)), transfer_id);
    if (frame.size() > kClipboardFrameBudget) return base::Err("clipboard chunk frame exceeds SCTP budget");
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace clipboard_channel
