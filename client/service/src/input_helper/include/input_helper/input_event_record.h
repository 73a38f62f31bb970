#pragma once
// The 16-byte input record, little-endian: magic, type, three zero bytes, two signed
// parameters. The host writes one per message on the input helper's socket and on the capture
// helper's control socket. The types and their encodings beyond the control socket's two are
// added with the input sender.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace input_helper {

inline constexpr std::uint32_t kInputMagic = 0x494E5054;  // 54 50 4E 49 on the wire
inline constexpr std::size_t kInputRecordSize = 16;

enum class InputEventType : std::uint8_t {
  Quality = 7,   // param1 bitrate in kbit/s, param2 frame rate
  ForceIdr = 13, // both 0
};

struct InputEventRecord {
  std::uint32_t magic = kInputMagic;
  std::uint8_t event_type = 0;
  std::int32_t param1 = 0;
  std::int32_t param2 = 0;

  static InputEventRecord quality(std::int32_t bitrate_kbps, std::int32_t fps) {
    return {kInputMagic, static_cast<std::uint8_t>(InputEventType::Quality), bitrate_kbps, fps};
  }
  static InputEventRecord force_idr() { return {kInputMagic, static_cast<std::uint8_t>(InputEventType::ForceIdr), 0, 0}; }

  bool operator==(const InputEventRecord&) const = default;
};

inline std::array<std::uint8_t, kInputRecordSize> encode(const InputEventRecord& r) {
  std::array<std::uint8_t, kInputRecordSize> b{};
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, r.magic);
  b[4] = r.event_type;
  put(8, static_cast<std::uint32_t>(r.param1));
  put(12, static_cast<std::uint32_t>(r.param2));
  return b;
}

// The record in 16 bytes; nullopt for any other length. The magic is not checked here: readers
// skip a record whose magic differs.
inline std::optional<InputEventRecord> decode(std::span<const std::uint8_t> b) {
  if (b.size() != kInputRecordSize) return std::nullopt;
  auto get = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
  };
  return InputEventRecord{get(0), b[4], static_cast<std::int32_t>(get(8)), static_cast<std::int32_t>(get(12))};
}

}  // namespace input_helper
