#include "messages/data_channels.h"

#include <algorithm>
#include <tuple>
#include <cmath>

#include "base/base64.h"
#include "base/uuid.h"
#include "messages/json.h"
#include "messages/writer.h"

namespace data_channels {
namespace {

std::string image_frame(std::string data) {
  messages::Value v = messages::Value::object();
  v.set("data", std::move(data));
  v.set("format", "image");
  v.set("mime", "image/png");
  v.set("type", "clipboard");
  return messages::to_json(v);
}

std::string image_chunk_frame(std::size_t index, std::size_t count, std::size_t total, std::string data,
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

std::string_view strip_id(std::string_view id) {
  while (!id.empty() && id.back() == '\0') id.remove_suffix(1);
  while (!id.empty() && (id.back() == ' ' || (id.back() >= '\t' && id.back() <= '\r'))) id.remove_suffix(1);
  return id;
}

}  // namespace

// ---- Cursor and statistics ----

std::string cursor_position_message(bool visible, std::int32_t x, std::int32_t y) {
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("cursor");
  w.key("visible");
  w.boolean(visible);
  w.key("x");
  w.i64(x);
  w.key("y");
  w.i64(y);
  w.end_object();
  return out;
}

std::string cursor_shape_message(const CursorShape& s) {
  const bool shape = s.present && !s.bytes.empty();
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  if (shape) {
    w.key("height");
    w.u64(s.height);
    w.key("hotspotX");
    w.u64(s.hotspot_x);
    w.key("hotspotY");
    w.u64(s.hotspot_y);
    w.key("shapeChanged");
    w.boolean(true);
    w.key("shapeData");
    w.string(encode_base64(s.bytes));
    w.key("shapeType");
    w.u64(s.type);
  }
  w.key("type");
  w.string("cursor");
  w.key("visible");
  w.boolean(s.visible);
  if (shape) {
    w.key("width");
    w.u64(s.width);
  }
  w.key("x");
  w.i64(s.x);
  w.key("y");
  w.i64(s.y);
  w.end_object();
  return out;
}

std::string host_stats_message(double capture_fps, double encode_fps, double encode_time_ms,
                               const std::string& encoder_name, double send_fps) {
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("captureFps");
  w.f64(capture_fps);
  w.key("encodeFps");
  w.f64(encode_fps);
  w.key("encodeTimeMs");
  w.f64(encode_time_ms);
  w.key("encoderName");
  w.string(encoder_name);
  w.key("sendFps");
  w.f64(send_fps);
  w.key("type");
  w.string("host_stats");
  w.end_object();
  return out;
}

namespace {

double number_or_zero(const messages::Value* v) {
  if (!v) return 0;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  return 0;
}

bool flag_or(const messages::Value* v, bool fallback) { return v && v->is_bool() ? v->as_bool() : fallback; }

}  // namespace

std::optional<std::int32_t> truncated_int(const messages::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = number_or_zero(v);
  if (!std::isfinite(d)) return std::nullopt;
  return static_cast<std::int32_t>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
}

base::Result<CursorUpdate> read_cursor_message(const messages::Value& m) {
  CursorUpdate c;
  c.visible = flag_or(m.find("visible"), true);
  c.x = truncated_int(m.find("x"));
  c.y = truncated_int(m.find("y"));
  c.shape_changed = flag_or(m.find("shapeChanged"), false);
  if (!c.shape_changed) return c;
  c.shape_type = truncated_int(m.find("shapeType"));
  c.width = truncated_int(m.find("width"));
  c.height = truncated_int(m.find("height"));
  c.hotspot_x = truncated_int(m.find("hotspotX"));
  c.hotspot_y = truncated_int(m.find("hotspotY"));
  const messages::Value* data = m.find("shapeData");
  if (data && data->is_string() && !data->as_string().empty()) {
    c.shape = decode_base64_strict(data->as_string());
    if (!c.shape) return base::Err("shapeData is not Base64");
  }
  return c;
}

HostStats read_host_stats_message(const messages::Value& m) {
  HostStats s;
  s.capture_fps = number_or_zero(m.find("captureFps"));
  s.encode_fps = number_or_zero(m.find("encodeFps"));
  s.encode_time_ms = number_or_zero(m.find("encodeTimeMs"));
  if (const messages::Value* name = m.find("encoderName"); name && name->is_string())
    s.encoder_name = name->as_string();
  s.send_fps = number_or_zero(m.find("sendFps"));
  return s;
}

// ---- Clipboard frames ----

std::string encode_base64(std::span<const std::uint8_t> in) { return base::base64_encode(in); }

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view in) {
  auto bytes = base::base64_decode(in);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string clipboard_text_frame(std::string_view text) {
  messages::Value v = messages::Value::object();
  v.set("format", "text");
  v.set("text", std::string(text));
  v.set("type", "clipboard");
  return messages::to_json(v);
}

base::Result<std::vector<std::string>> clipboard_image_frames(std::span<const std::uint8_t> png) {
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
    auto frame = image_chunk_frame(i, count, total, encode_base64(png.subspan(begin, len)), transfer_id);
    if (frame.size() > kClipboardFrameBudget) return base::Err("clipboard chunk frame exceeds SCTP budget");
    frames.push_back(std::move(frame));
  }
  return frames;
}

// ---- Clipboard image reassembly ----

namespace {

constexpr std::uint64_t kMaxChunkCount = 147;
constexpr std::size_t kMaxChunkText = 57'344;

const std::string* string_member(const messages::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<std::uint64_t> count_member(const messages::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (!m || !m->is_u64()) return std::nullopt;
  return m->as_u64();
}

}  // namespace

std::vector<std::string> ClipboardImageChunks::transfer_ids() const {
  std::vector<std::string> out;
  for (const auto& [id, _] : transfers_) out.push_back(id);
  return out;
}

std::size_t ClipboardImageChunks::expire(Time now) {
  std::size_t removed = 0;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    // A time ahead of now has no age yet.
    if (now > it->second.last_chunk_at && now - it->second.last_chunk_at > ttl_) {
      it = transfers_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

ClipboardImageChunks::Outcome ClipboardImageChunks::add(const messages::Value& frame, Time now) {
  expire(now);
  const std::string* transfer_id = string_member(frame, "transfer_id");
  Outcome out = take(frame, transfer_id, now);
  // A failed transfer is abandoned whole; its id starts afresh.
  if (out.error && transfer_id) transfers_.erase(*transfer_id);
  return out;
}

ClipboardImageChunks::Outcome ClipboardImageChunks::take(const messages::Value& v, const std::string* transfer_id,
                                                         Time now) {
  Outcome out;
  auto fail = [&](const char* text) {
    out.error = text;
    return out;
  };
  const auto* type = string_member(v, "type");
  const auto* format = string_member(v, "format");
  const auto* mime = string_member(v, "mime");
  if (!type || *type != "clipboard" || !format || *format != "image_chunk" || !mime || *mime != "image/png") {
    return fail("unsupported clipboard chunk envelope");
  }
  const auto index = count_member(v, "chunk_index");
  const auto count = count_member(v, "chunk_count");
  const auto total = count_member(v, "total_bytes");
  const auto* data = string_member(v, "data");
  if (!index || !count || !total || !data || !transfer_id || !base::is_hyphenated_uuid(*transfer_id)) {
    return fail("malformed clipboard chunk metadata");
  }
  if (*count > *total || *index >= *count || *count < 1 || *count > kMaxChunkCount || *total < 1 ||
      *total > kClipboardPngLimit || *total > *count * kClipboardChunkBytes) {
    return fail("clipboard chunk metadata exceeds limits");
  }
  if (data->empty() || data->size() > kMaxChunkText) return fail("clipboard chunk body exceeds limits");
  auto bytes = decode_base64_strict(*data);
  if (!bytes) return fail("clipboard chunk is not valid base64");
  if (bytes->empty() || bytes->size() > kClipboardChunkBytes) return fail("decoded clipboard chunk exceeds limits");

  auto it = transfers_.find(*transfer_id);
  if (it == transfers_.end()) {
    if (transfers_.size() >= limit_) {
      auto oldest = std::min_element(transfers_.begin(), transfers_.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.last_chunk_at, a.second.order) < std::tie(b.second.last_chunk_at, b.second.order);
      });
      transfers_.erase(oldest);
    }
    Assembly a;
    a.chunks.resize(*count);
    a.total_bytes = *total;
    a.last_chunk_at = now;
    a.order = next_order_++;
    it = transfers_.emplace(*transfer_id, std::move(a)).first;
  } else if (it->second.chunks.size() != *count || it->second.total_bytes != *total) {
    return fail("clipboard chunk metadata changed mid-transfer");
  }
  Assembly& a = it->second;
  auto& slot = a.chunks[*index];
  if (!slot.empty()) {
    if (slot != *bytes) return fail("conflicting duplicate clipboard chunk");
    a.last_chunk_at = now;
    return out;
  }
  if (a.received_bytes + bytes->size() > a.total_bytes) return fail("clipboard chunks exceed declared size");
  a.received_bytes += bytes->size();
  a.received_chunks += 1;
  slot = std::move(*bytes);
  a.last_chunk_at = now;
  if (a.received_chunks < a.chunks.size()) return out;
  if (a.received_bytes != a.total_bytes) return fail("clipboard image size does not match metadata");
  std::vector<std::uint8_t> png;
  png.reserve(a.total_bytes);
  for (const auto& c : a.chunks) {
    if (c.empty()) return fail("clipboard image is missing a chunk");
    png.insert(png.end(), c.begin(), c.end());
  }
  transfers_.erase(it);
  out.png = std::move(png);
  return out;
}

// ---- The file channel's chunk frame ----

std::vector<std::uint8_t> chunk_frame(std::string_view transfer_id, std::uint32_t index,
                                      std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame(kChunkHeaderBytes + data.size(), 0);
  std::copy_n(transfer_id.begin(), std::min<std::size_t>(transfer_id.size(), 36), frame.begin());
  frame[36] = static_cast<std::uint8_t>(index >> 24);
  frame[37] = static_cast<std::uint8_t>(index >> 16);
  frame[38] = static_cast<std::uint8_t>(index >> 8);
  frame[39] = static_cast<std::uint8_t>(index);
  std::copy(data.begin(), data.end(), frame.begin() + kChunkHeaderBytes);
  return frame;
}

void write_upload_chunk_frame(std::vector<std::uint8_t>& out, std::string_view transfer_id, std::uint32_t index,
                              std::span<const std::uint8_t> data) {
  out.resize(kChunkHeaderBytes + data.size());
  std::fill(out.begin(), out.begin() + 36, std::uint8_t{0});
  std::copy_n(transfer_id.begin(), std::min<std::size_t>(transfer_id.size(), 36), out.begin());
  const std::uint32_t field = (index & 0x7FFFFFFFu) | 0x80000000u;
  for (int i = 0; i < 4; ++i) out[36 + i] = static_cast<std::uint8_t>(field >> (8 * i));
  std::copy(data.begin(), data.end(), out.begin() + kChunkHeaderBytes);
}

std::vector<std::uint8_t> upload_chunk_frame(std::string_view transfer_id, std::uint32_t index,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> frame;
  write_upload_chunk_frame(frame, transfer_id, index, data);
  return frame;
}

std::optional<ChunkFrame> read_chunk_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kChunkHeaderBytes || frame.size() > kChunkHeaderBytes + kMaxUploadChunkBytes) return std::nullopt;
  ChunkFrame out;
  out.transfer_id = strip_id(std::string_view(reinterpret_cast<const char*>(frame.data()), 36));
  out.index =
      std::uint32_t(frame[36]) << 24 | std::uint32_t(frame[37]) << 16 | std::uint32_t(frame[38]) << 8 | frame[39];
  out.upload_index = (std::uint32_t(frame[36]) | std::uint32_t(frame[37]) << 8 | std::uint32_t(frame[38]) << 16 |
                      std::uint32_t(frame[39]) << 24) &
                     0x7FFFFFFFu;
  out.data = frame.subspan(kChunkHeaderBytes);
  return out;
}

}  // namespace data_channels
