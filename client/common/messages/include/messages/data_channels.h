#pragma once
// What the host and a viewer send each other on the data channels beside the input events
// (messages/streaming.h): the cursor and host_stats messages, the clipboard frames with their
// strict Base64, and the file channel's binary chunk frame. Both ends build and read them here.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "messages/value.h"

namespace data_channels {

// ---- Cursor and statistics (input-reliable, host to viewer) ----

// The cursor shape of one frame, as the shape message carries it.
struct CursorShape {
  std::uint64_t hash = 0;
  std::vector<std::uint8_t> bytes;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool visible = false;
  bool present = false;
  std::uint8_t type = 0;
};

// Compact JSON, members in ascending key order.
std::string cursor_position_message(bool visible, std::int32_t x, std::int32_t y);
std::string cursor_shape_message(const CursorShape& shape);
std::string host_stats_message(double capture_fps, double encode_fps, double encode_time_ms,
                               const std::string& encoder_name, double send_fps);

// The viewer's reading of the two, from a parsed object: a member that is absent or of another
// JSON type counts as not sent; numbers are cut to integers (held within 32 bits).
struct CursorUpdate {
  bool visible = true;
  std::optional<std::int32_t> x, y;
  bool shape_changed = false;
  std::optional<std::int32_t> shape_type, width, height, hotspot_x, hotspot_y;
  // The decoded shapeData; none when it was absent or empty.
  std::optional<std::vector<std::uint8_t>> shape;
  friend bool operator==(const CursorUpdate&, const CursorUpdate&) = default;
};
// Fails only when shapeData is not strict Base64.
base::Result<CursorUpdate> read_cursor_message(const messages::Value& m);

struct HostStats {
  double capture_fps = 0;
  double encode_fps = 0;
  double encode_time_ms = 0;
  std::string encoder_name;
  double send_fps = 0;
  friend bool operator==(const HostStats&, const HostStats&) = default;
};
HostStats read_host_stats_message(const messages::Value& m);

// A JSON number cut to a 32-bit integer; none for other kinds and for non-finite values.
std::optional<std::int32_t> truncated_int(const messages::Value* v);

// ---- Clipboard frames ----

inline constexpr std::size_t kClipboardChunkBytes = 43'008;
inline constexpr std::size_t kClipboardFrameBudget = 61'440;
inline constexpr std::size_t kClipboardPngLimit = 6'290'688;
inline constexpr std::size_t kClipboardMessageLimit = 8'388'608;

// {"format":"text","text":…,"type":"clipboard"}
std::string clipboard_text_frame(std::string_view text);
// One "image" frame up to 43,008 bytes, else "image_chunk" frames under a fresh transfer id.
base::Result<std::vector<std::string>> clipboard_image_frames(std::span<const std::uint8_t> png);

// Chunked clipboard images being received, by transfer id, as both ends reassemble them: at most
// `limit` transfers at once (a new one evicts the one idle longest) and each dropped once idle for
// longer than `ttl`. No clock and no locks: the caller passes the time (from any steady origin)
// and keeps calls apart.
class ClipboardImageChunks {
 public:
  using Time = std::chrono::nanoseconds;
  static constexpr std::size_t kDefaultLimit = 4;
  static constexpr Time kDefaultTtl = std::chrono::seconds(30);

  // Neither set: the chunk was taken and the image waits for more.
  struct Outcome {
    std::optional<std::string> error;              // the chunk was refused and its transfer abandoned
    std::optional<std::vector<std::uint8_t>> png;  // the last chunk came: the whole image
  };

  explicit ClipboardImageChunks(std::size_t limit = kDefaultLimit, Time ttl = kDefaultTtl) : limit_(limit), ttl_(ttl) {}

  // Expires, then takes one "image_chunk" clipboard frame.
  Outcome add(const messages::Value& frame, Time now);
  // Drops the transfers idle for longer than the time-to-live; how many went.
  std::size_t expire(Time now);

  std::size_t size() const { return transfers_.size(); }
  bool empty() const { return transfers_.empty(); }
  bool has(const std::string& transfer_id) const { return transfers_.count(transfer_id) != 0; }
  // In byte order.
  std::vector<std::string> transfer_ids() const;
  void clear() { transfers_.clear(); }

 private:
  struct Assembly {
    std::vector<std::vector<std::uint8_t>> chunks;  // empty until its chunk came
    std::uint64_t total_bytes = 0;
    std::uint64_t received_chunks = 0;
    std::uint64_t received_bytes = 0;
    Time last_chunk_at{};
    std::uint64_t order = 0;  // creation, to part equal times
  };
  Outcome take(const messages::Value& frame, const std::string* transfer_id, Time now);

  std::size_t limit_;
  Time ttl_;
  std::uint64_t next_order_ = 0;
  std::map<std::string, Assembly> transfers_;
};

// Standard Base64 with "=" padding; decoding refuses white space, missing or extra padding and
// non-zero unused bits.
std::string encode_base64(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// ---- The file channel's binary chunk frame ----

// The transfer id's 36 bytes, the chunk index, then the data. Downloads carry the index
// big-endian; a viewer's uploads carry it little-endian with bit 31 set.
inline constexpr std::size_t kChunkHeaderBytes = 40;
inline constexpr std::size_t kMaxUploadChunkBytes = 65536;
inline constexpr std::size_t kDownloadChunkBytes = 61440;

std::vector<std::uint8_t> chunk_frame(std::string_view transfer_id, std::uint32_t index,
                                      std::span<const std::uint8_t> data);
// An upload's frame, as a viewer sends it (the index's bit 31 is set whatever `index` says).
std::vector<std::uint8_t> upload_chunk_frame(std::string_view transfer_id, std::uint32_t index,
                                             std::span<const std::uint8_t> data);
// The same into `out`, which keeps its capacity from one chunk to the next.
void write_upload_chunk_frame(std::vector<std::uint8_t>& out, std::string_view transfer_id, std::uint32_t index,
                              std::span<const std::uint8_t> data);

struct ChunkFrame {
  std::string_view transfer_id;    // trailing NULs and white space removed; not yet checked
  std::uint32_t index = 0;         // read big-endian, as a download's
  std::uint32_t upload_index = 0;  // read little-endian with bit 31 cleared, as an upload's
  std::span<const std::uint8_t> data;
};
// A frame of at least the header and at most kMaxUploadChunkBytes of data; views into `frame`.
std::optional<ChunkFrame> read_chunk_frame(std::span<const std::uint8_t> frame);

}  // namespace data_channels
