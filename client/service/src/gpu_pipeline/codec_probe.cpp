#include "gpu_pipeline/codec_probe.h"

#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "video_codec/log_target.h"
#include "logging/log.h"

namespace gpu_pipeline {
namespace {

constexpr std::uint8_t kLockBit = 0x80;

// Decodes one UTF-8 code point at s[i], or nothing when the bytes are not well formed.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = n;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    auto cp = decode_at(s, begin, len);
    if (!cp || !is_unicode_space(*cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    auto cp = decode_at(s, start, len);
    if (!cp || start + len != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool contains(const std::vector<VideoCodec>& list, VideoCodec c) {
  for (VideoCodec x : list) {
    if (x == c) return true;
  }
  return false;
}

}  // namespace

std::uint8_t selected_codec_byte(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return 0;
    case VideoCodec::AV1: return 1;
    case VideoCodec::H265: return 2;
  }
  return 0;
}

VideoCodec codec_from_selected_byte(std::uint8_t value) {
  switch (value) {
    case 1: return VideoCodec::AV1;
    case 2: return VideoCodec::H265;
    default: return VideoCodec::H264;
  }
}

base::Status media_foundation_started() {
  static const base::Status outcome = []() -> base::Status {
    const unsigned major = avcodec_version() >> 16;
    if (major != LIBAVCODEC_VERSION_MAJOR) {
      return base::Err(fmt::format("FFmpeg start-up failed: libavcodec {} does not match the build's {}", major,
                                   LIBAVCODEC_VERSION_MAJOR));
    }
    return base::ok();
  }();
  return outcome;
}

bool has_hardware_encoder(const EncoderEnumerator& enumerator, VideoSubtype subtype) {
  if (!media_foundation_started().ok()) return false;
  auto array = enumerator.enumerate(subtype, kEnumFlagHardware | kEnumFlagSortAndFilter);
  return array.ok() && array->count >= 1;
}

bool has_hardware_encoder(VideoSubtype subtype) { return has_hardware_encoder(system_encoder_enumerator(), subtype); }

CodecSelection::CodecSelection(HardwareProbe probe) : probe_(std::move(probe)) {}

const std::vector<VideoCodec>& CodecSelection::hardware_codecs() {
  std::call_once(once_, [this] {
    codecs_ = {VideoCodec::H264};
    if (probe_(kSubtypeHevc)) codecs_.push_back(VideoCodec::H265);
    if (probe_(kSubtypeAv1)) codecs_.push_back(VideoCodec::AV1);
    VLOG_INFO(log_target(), "GPU hardware-encodable video codecs: [{}]", fmt::join(codecs_, ", "));
  });
  return codecs_;
}

void CodecSelection::set_selected_codec(std::string_view requested) {
  if (state_.load() & kLockBit) {
    // Already H.264: the lock stored it.
    return;
  }
  const auto& list = hardware_codecs();
  std::string word(trim_unicode(requested));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  VideoCodec wanted = VideoCodec::H264;
  if (word == "av1") {
    if (contains(list, VideoCodec::AV1)) wanted = VideoCodec::AV1;
  } else if (word == "h265" || word == "hevc") {
    if (contains(list, VideoCodec::H265)) wanted = VideoCodec::H265;
  }
  const std::uint8_t next = selected_codec_byte(wanted);
  std::uint8_t old = state_.load();
  do {
    if (old & kLockBit) return;  // locked meanwhile: H.264 stays
  } while (!state_.compare_exchange_weak(old, next));
  if (old == next) return;
  VLOG_INFO(log_target(), "Selected encode codec set to {} (requested '{}')", display_name(wanted), requested);
}

void CodecSelection::lock_h264_for_session() {
  const std::uint8_t old = state_.exchange(kLockBit | selected_codec_byte(VideoCodec::H264));
  if (!(old & kLockBit)) {
    VLOG_WARN(log_target(), "Codec rejected by a viewer \u2014 locking H264 for this session");
  }
}

VideoCodec CodecSelection::selected_codec() const {
  return codec_from_selected_byte(std::uint8_t(state_.load(std::memory_order_relaxed) & ~kLockBit));
}

bool CodecSelection::h264_locked() const { return (state_.load() & kLockBit) != 0; }

CodecSelection& process_codec_selection() {
  static CodecSelection selection([](VideoSubtype s) { return has_hardware_encoder(s); });
  return selection;
}

const std::vector<VideoCodec>& hardware_codecs() { return process_codec_selection().hardware_codecs(); }
void set_selected_codec(std::string_view requested) { process_codec_selection().set_selected_codec(requested); }
void lock_h264_for_session() { process_codec_selection().lock_h264_for_session(); }
VideoCodec selected_codec() { return process_codec_selection().selected_codec(); }

Encoders system_encoders() {
  return Encoders{system_encoder_factory(), [] { return selected_codec(); }, [] { lock_h264_for_session(); }};
}

}  // namespace gpu_pipeline
