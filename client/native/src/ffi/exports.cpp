// The C interface: 53 functions with C linkage; nothing else is visible. No exception leaves an
// export: a failure inside one is a broken invariant and ends the process.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "audio/playback.h"
#include "capture/capture.h"
#include "codec/codec.h"
#include "crypto/control_mac.h"
#include "crypto/fec.h"
#include "crypto/gcm.h"
#include "input/injector.h"
#include "lib/log.h"
#include "service_client/service_client.h"

#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace velmora_native;

[[noreturn]] void fatal() noexcept { std::abort(); }

template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    fatal();
  }
}

constexpr std::uint64_t kMaxOut = 2147483647u;

// The out_len rule: -1 first, then 0 with null for no data, or the count with a malloc'd copy.
std::uint8_t* hand_out(const std::vector<std::uint8_t>& data, std::int32_t* out_len) {
  if (data.empty()) {
    *out_len = 0;
    return nullptr;
  }
  if (data.size() > kMaxOut) return nullptr;
  auto* p = static_cast<std::uint8_t*>(std::malloc(data.size()));
  if (!p) return nullptr;
  std::memcpy(p, data.data(), data.size());
  *out_len = static_cast<std::int32_t>(data.size());
  return p;
}

// The same rule for a decoded picture, whose C-heap block itself passes to the caller.
std::uint8_t* hand_out(codec::HeapBytes& data, std::int32_t* out_len) {
  if (!data.bytes || data.size == 0) {
    *out_len = 0;
    return nullptr;
  }
  if (data.size > kMaxOut) return nullptr;
  *out_len = static_cast<std::int32_t>(data.size);
  return data.bytes.release();
}

bool dims_ok(std::uint32_t w, std::uint32_t h) { return w >= 1 && w <= 16384 && h >= 1 && h <= 16384; }

std::int32_t create_for(codec::Codec c, std::uint32_t width, std::uint32_t height, bool named) {
  auto r = codec::create_decoder(c, width, height);
  if (r.ok()) return 0;
  if (named)
    log::error(log::kFfi, "Failed to create {} decoder: {}", codec::debug_text(c), r.error());
  else
    log::error(log::kFfi, "Failed to create decoder: {}", r.error());
  return -1;
}

std::int32_t not_supported() noexcept { return -1; }

}  // namespace

// Library frame.
VELMORA_EXPORT std::int32_t velmora_init() {
  guarded([] { log::install(); });
  return 0;
}

VELMORA_EXPORT const char* velmora_version() {
  static const char kVersion[] = "0.1.0";
  return kVersion;
}

VELMORA_EXPORT char* velmora_get_last_error() {
  static const char kText[] = "No error";
  auto* p = static_cast<char*>(std::malloc(sizeof kText));
  if (p) std::memcpy(p, kText, sizeof kText);
  return p;
}

VELMORA_EXPORT void velmora_free_buffer(void* p) { std::free(p); }

// Video decoding.
VELMORA_EXPORT std::int32_t velmora_create_decoder_for_codec(std::uint32_t width, std::uint32_t height,
                                                             std::int32_t codec) {
  if (!dims_ok(width, height)) return -1;
  auto c = codec < 0 ? std::nullopt : codec::codec_from_number(static_cast<std::uint32_t>(codec));
  if (!c) return -1;
  return guarded([&] { return create_for(*c, width, height, true); });
}

VELMORA_EXPORT std::int32_t velmora_create_decoder(std::uint32_t width, std::uint32_t height) {
  if (!dims_ok(width, height)) return -1;
  return guarded([&] { return create_for(codec::Codec::H264, width, height, false); });
}

VELMORA_EXPORT std::uint8_t* velmora_decode_frame(const std::uint8_t* data, std::uint32_t len, std::int32_t* out_len) {
  if (!out_len) return nullptr;
  *out_len = -1;
  if (!data || len < 1 || len > 33554432u) return nullptr;
  return guarded([&]() -> std::uint8_t* {
    auto r = codec::decode(data, len);
    if (!r.ok()) {
      if (!r.err().logged) log::error(log::kFfi, "Failed to decode frame: {}", r.err().text);
      return nullptr;
    }
    return hand_out(*r, out_len);
  });
}

VELMORA_EXPORT void velmora_destroy_decoder() {
  guarded([] { codec::destroy_decoder(); });
}

VELMORA_EXPORT std::uint32_t velmora_get_available_decoders() {
  return guarded([] { return codec::available_decoders(); });
}

// Video encoding.
VELMORA_EXPORT std::int32_t velmora_create_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                   std::uint32_t bitrate_kbps) {
  if (!dims_ok(width, height) || fps < 1 || fps > 1000 || bitrate_kbps < 1 || bitrate_kbps > 1000000) return -1;
  return guarded([&] {
    auto r = codec::create_encoder(width, height, fps, bitrate_kbps);
    if (r.ok()) return 0;
    log::error(log::kFfi, "Failed to create encoder: {}", r.error());
    return -1;
  });
}

VELMORA_EXPORT std::uint8_t* velmora_encode_frame(const std::uint8_t* data, std::uint32_t len, std::int32_t* out_len) {
  if (!out_len) return nullptr;
  *out_len = -1;
  if (!data || len < 1 || len > 536870912u) return nullptr;
  return guarded([&]() -> std::uint8_t* {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto us = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    auto r = codec::encode(data, len, static_cast<std::uint64_t>(us));
    if (!r.ok()) {
      log::error(log::kFfi, "Failed to encode frame: {}", r.error());
      return nullptr;
    }
    return hand_out(*r, out_len);
  });
}

VELMORA_EXPORT void velmora_destroy_encoder() {
  guarded([] { codec::destroy_encoder(); });
}

VELMORA_EXPORT std::uint32_t velmora_get_available_encoders() {
  return guarded([] { return codec::available_encoders(); });
}

// Desktop capture.
VELMORA_EXPORT std::int32_t velmora_start_capture(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  if (!dims_ok(width, height) || fps < 1 || fps > 1000) return -1;
  return guarded([] {
    auto r = capture::start();
    if (r.ok()) return 0;
    log::error(log::kFfi, "Failed to start capture: {}", r.error());
    return -1;
  });
}

VELMORA_EXPORT std::uint8_t* velmora_get_frame(std::int32_t* out_len) {
  if (!out_len) return nullptr;
  return guarded([&]() -> std::uint8_t* {
    auto r = capture::get_frame();
    if (!r.ok()) {
      log::error(log::kFfi, "Failed to get frame: {}", r.error());
      *out_len = -1;
      return nullptr;
    }
    *out_len = -1;
    if (!*r) {
      *out_len = 0;
      return nullptr;
    }
    return hand_out(**r, out_len);
  });
}

VELMORA_EXPORT void velmora_stop_capture() {
  guarded([] { capture::stop(); });
}

// Input injection.
VELMORA_EXPORT void velmora_inject_key(std::uint32_t vk, std::uint32_t scan, std::int32_t pressed) {
  guarded([&] {
    if (auto r = input::inject_key(vk, scan, pressed != 0); !r.ok())
      log::error(log::kFfi, "Failed to inject key: {}", r.error());
  });
}

VELMORA_EXPORT void velmora_inject_mouse_button(std::uint32_t button, std::int32_t pressed) {
  guarded([&] {
    if (auto r = input::inject_button(button < 5 ? button : 0, pressed != 0); !r.ok())
      log::error(log::kFfi, "Failed to inject mouse button: {}", r.error());
  });
}

VELMORA_EXPORT void velmora_inject_mouse_move(std::int32_t x, std::int32_t y, std::int32_t absolute) {
  guarded([&] {
    if (auto r = input::inject_move(x, y, absolute != 0); !r.ok())
      log::error(log::kFfi, "Failed to inject mouse move: {}", r.error());
  });
}

VELMORA_EXPORT void velmora_inject_mouse_move_scaled(std::int32_t x, std::int32_t y) {
  guarded([&] {
    if (auto r = input::inject_move(x, y, true); !r.ok())
      log::error(log::kFfi, "Failed to inject scaled mouse move: {}", r.error());
  });
}

VELMORA_EXPORT void velmora_inject_mouse_scroll(std::int32_t delta) {
  guarded([&] {
    if (auto r = input::inject_wheel(0, delta); !r.ok())
      log::error(log::kFfi, "Failed to inject mouse scroll: {}", r.error());
  });
}

VELMORA_EXPORT std::int32_t velmora_inject_text(const std::uint8_t* utf8, std::uint32_t len) {
  if (!utf8 || len == 0 || len > 65536) return -1;
  if (!input::valid_utf8(utf8, len)) return -2;
  return guarded([&] {
    auto r = input::inject_text(std::string_view(reinterpret_cast<const char*>(utf8), len));
    if (r.ok()) return 0;
    log::error(log::kFfi, "Failed to inject text: {}", r.error());
    return -3;
  });
}

// Display keep-awake and frame forcing.
VELMORA_EXPORT void velmora_keep_display_active() {
  guarded([] { capture::keep_display_active(true); });
}
VELMORA_EXPORT void velmora_clear_display_active() {
  guarded([] { capture::keep_display_active(false); });
}
VELMORA_EXPORT std::int32_t velmora_set_remote_display_active(std::int32_t active) {
  guarded([&] { capture::keep_display_active(active != 0); });
  return 0;
}
VELMORA_EXPORT std::int32_t velmora_is_dwm_enabled() {
  return guarded([] { return capture::compositor_running() ? 1 : 0; });
}
VELMORA_EXPORT void velmora_force_dwm_flush() {
  guarded([] { capture::flush_display(); });
}
VELMORA_EXPORT void velmora_force_frame_update() {
  guarded([] { capture::force_frame_update(); });
}
VELMORA_EXPORT void velmora_force_cursor_refresh() {
  guarded([] { capture::refresh_cursor(); });
}
VELMORA_EXPORT std::int32_t velmora_start_frame_forcing() {
  return guarded([] { return capture::start_frame_forcing(); });
}
VELMORA_EXPORT void velmora_stop_frame_forcing() { capture::stop_frame_forcing(); }
VELMORA_EXPORT std::int32_t velmora_is_frame_forcing_active() { return capture::frame_forcing_active() ? 1 : 0; }

// One body for the seven features this platform does not have.
VELMORA_EXPORT std::int32_t velmora_keep_host_reachable() noexcept __attribute__((alias("velmora_not_supported_impl")));
VELMORA_EXPORT std::int32_t velmora_clear_host_reachable() noexcept
    __attribute__((alias("velmora_not_supported_impl")));
VELMORA_EXPORT std::int32_t velmora_display_is_asleep() noexcept __attribute__((alias("velmora_not_supported_impl")));
VELMORA_EXPORT std::int32_t velmora_input_permission_status() noexcept
    __attribute__((alias("velmora_not_supported_impl")));
VELMORA_EXPORT std::int32_t velmora_request_input_permission() noexcept
    __attribute__((alias("velmora_not_supported_impl")));
VELMORA_EXPORT std::int32_t velmora_screen_capture_permission_status() noexcept
    __attribute__((alias("velmora_not_supported_impl")));
VELMORA_EXPORT std::int32_t velmora_request_screen_capture_permission() noexcept
    __attribute__((alias("velmora_not_supported_impl")));
extern "C" __attribute__((visibility("hidden"))) std::int32_t velmora_not_supported_impl() { return not_supported(); }

// GameStream audio playback.
VELMORA_EXPORT std::int32_t velmora_gamestream_audio_initialize() {
  return guarded([] { return audio::initialize(); });
}
VELMORA_EXPORT std::int32_t velmora_gamestream_audio_submit(const std::uint8_t* packet, std::int32_t len) {
  return guarded([&] { return audio::submit(packet, len); });
}
VELMORA_EXPORT void velmora_gamestream_audio_destroy() {
  guarded([] { audio::destroy(); });
}
VELMORA_EXPORT std::uint64_t velmora_gamestream_audio_dropped_packets() {
  return guarded([] { return audio::dropped_packets(); });
}

// FEC reconstruction and AES-GCM decryption.
VELMORA_EXPORT std::int32_t velmora_fec_reconstruct(std::size_t shard_size, std::size_t data_shards,
                                                    std::size_t parity_shards, std::uint8_t* shards,
                                                    const std::uint8_t* present) {
  return ::crypto::fec::reconstruct(shard_size, data_shards, parity_shards, shards, present);
}

VELMORA_EXPORT std::int32_t velmora_gcm128_decrypt(const std::uint8_t* key, const std::uint8_t* iv,
                                                   const std::uint8_t* aad, std::size_t aad_len,
                                                   const std::uint8_t* input, std::size_t input_len,
                                                   std::uint8_t* out) {
  // A stream opens packet after packet under one key: each thread keeps the keyed context of the
  // last key it met (wiped when the thread ends or the key changes), so the key schedule is not
  // rebuilt per packet.
  struct Kept {
    std::uint8_t key[16]{};
    std::unique_ptr<::crypto::GcmOpener> opener;
    ~Kept() { ::crypto::cleanse(std::span<std::uint8_t>(key)); }
  };
  thread_local Kept kept;
  if (!key) return -1;
  if (!kept.opener || std::memcmp(kept.key, key, 16) != 0) {
    kept.opener = ::crypto::GcmOpener::create(key);
    if (!kept.opener) return -1;
    std::memcpy(kept.key, key, 16);
  }
  return kept.opener->open(iv, aad, aad_len, input, input_len, out);
}

// Control-port client.
VELMORA_EXPORT std::int32_t velmora_service_connect() {
  return guarded([] { return service_client::connect(); });
}
VELMORA_EXPORT void velmora_service_disconnect() {
  guarded([] { service_client::disconnect(); });
}
VELMORA_EXPORT std::int32_t velmora_service_is_connected() {
  return guarded([] { return service_client::is_connected() ? 1 : 0; });
}
VELMORA_EXPORT std::int32_t velmora_service_is_capturing() {
  return guarded([] { return service_client::is_capturing() ? 1 : 0; });
}
VELMORA_EXPORT std::int32_t velmora_service_is_running() {
  return guarded([] { return service_client::is_running() ? 1 : 0; });
}
VELMORA_EXPORT std::int32_t velmora_service_start_capture(std::int32_t fps, std::int32_t* width, std::int32_t* height) {
  return guarded([&] { return service_client::start_capture(fps, width, height); });
}
VELMORA_EXPORT std::int32_t velmora_service_stop_capture() {
  return guarded([] { return service_client::stop_capture(); });
}
VELMORA_EXPORT std::uint8_t* velmora_service_get_frame(std::int32_t* width, std::int32_t* height, std::int32_t* stride,
                                                       std::int32_t* data_len) {
  return guarded([&] { return service_client::get_frame(width, height, stride, data_len); });
}
