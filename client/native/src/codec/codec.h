#pragma once
// The library's decoder and encoder slots, over the shared media library's codecs.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/codec.h"

namespace velmora_native::codec {

// The codecs, their texts and the NV12 conversion are the shared media library's.
using media::av_text;
using media::Codec;
using media::codec_from_number;
using media::codec_number;
using media::contains_keyframe_nal;
using media::convert_nv12_to_bgra;
using media::debug_text;
using media::decoding_failed;
using media::encoding_failed;
using media::init_failed;
using media::kHardwareEncoderNotAvailable;
using media::kNotInitialized;
using media::lower_text;
using media::unsupported;

// A picture's bytes in a C-heap block, so that the caller gets this very block (freed with
// velmora_free_buffer) without a copy.
struct FreeBlock {
  void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
struct HeapBytes {
  std::unique_ptr<std::uint8_t, FreeBlock> bytes;
  std::size_t size = 0;
};

struct DecodedFrame {
  HeapBytes data;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decoder slot. create: the error's display text on failure; the slot keeps what it had.
base::Status create_decoder(Codec codec, std::uint32_t width, std::uint32_t height);
// A failed decode; `logged` when the decoder has told the log itself.
struct DecodeError {
  std::string text;
  bool logged = false;
};
inline base::Err to_err(const DecodeError& e) { return base::Err(e.text); }

// The slot's decode; no bytes when no picture is ready. A picture of another size than the
// slot was created for is refused (the caller's buffer is sized for the created one): a
// failure, counted, and logged once per decoder.
base::Result<HeapBytes, DecodeError> decode(const std::uint8_t* data, std::uint32_t len);
// Pictures refused for their size since the library was loaded.
std::uint64_t refused_pictures() noexcept;
void destroy_decoder();
std::uint32_t available_decoders();

// Encoder slot: configure and swap; frames in RGB32 (B, G, R, X) of the configured size.
base::Status create_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps);
base::Result<std::vector<std::uint8_t>> encode(const std::uint8_t* data, std::uint32_t len, std::uint64_t ts_us);
void destroy_encoder();
std::uint32_t available_encoders();

}  // namespace velmora_native::codec
