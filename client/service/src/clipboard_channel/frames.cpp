#include "base/base64.h"
#include "base/uuid.h"
#include "messages/json.h"
#include "clipboard_channel/clipboard.h"

namespace clipboard_channel {
namespace {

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

std::string encode_base64(std::span<const std::uint8_t> in) { return base::base64_encode(in); }

std::optional<ClipboardBytes> decode_base64_strict(std::string_view in) {
  auto bytes = base::base64_decode(in);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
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
