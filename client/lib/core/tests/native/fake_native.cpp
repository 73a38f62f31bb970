// A stand-in for libvelmora_native.so with the same C interface, built three ways: whole, without
// velmora_inject_mouse_move_scaled (FAKE_NO_SCALED) and without the GameStream audio group
// (FAKE_NO_AUDIO). It records what reached it; velmora_test_* read the records.
#include <cstdint>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::int32_t g_text_calls = 0;
std::int32_t g_text_length = -1;
std::int32_t g_remote_display = -1;
std::int32_t g_audio_calls = 0;
std::int32_t g_audio_length = -1;
const std::uint8_t* g_audio_pointer = nullptr;
std::int32_t g_key[3] = {-1, -1, -1};
}  // namespace

EXPORT std::int32_t velmora_test_text_calls() { return g_text_calls; }
EXPORT std::int32_t velmora_test_text_length() { return g_text_length; }
EXPORT std::int32_t velmora_test_remote_display() { return g_remote_display; }
EXPORT std::int32_t velmora_test_audio_calls() { return g_audio_calls; }
EXPORT std::int32_t velmora_test_audio_length() { return g_audio_length; }
EXPORT const std::uint8_t* velmora_test_audio_pointer() { return g_audio_pointer; }
EXPORT std::int32_t velmora_test_key(std::int32_t i) { return g_key[i]; }

EXPORT std::int32_t velmora_init() { return 0; }
EXPORT void velmora_inject_mouse_move(std::int32_t, std::int32_t, std::int32_t) {}
#ifndef FAKE_NO_SCALED
EXPORT void velmora_inject_mouse_move_scaled(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}
#endif
EXPORT void velmora_inject_mouse_button(std::int32_t, std::int32_t) {}
EXPORT void velmora_inject_key(std::int32_t vk, std::int32_t scan, std::int32_t pressed) {
  g_key[0] = vk;
  g_key[1] = scan;
  g_key[2] = pressed;
}
EXPORT void velmora_inject_mouse_scroll(std::int32_t) {}
EXPORT std::int32_t velmora_inject_text(const std::uint8_t*, std::int32_t length) {
  ++g_text_calls;
  g_text_length = length;
  return 0;
}
EXPORT std::int32_t velmora_input_permission_status() { return 1; }
EXPORT std::int32_t velmora_request_input_permission() { return 1; }
EXPORT std::int32_t velmora_screen_capture_permission_status() { return 1; }
EXPORT std::int32_t velmora_request_screen_capture_permission() { return 1; }
EXPORT void velmora_force_dwm_flush() {}
EXPORT std::int32_t velmora_is_dwm_enabled() { return 0; }
EXPORT void velmora_force_cursor_refresh() {}
EXPORT void velmora_keep_display_active() {}
EXPORT void velmora_clear_display_active() {}
EXPORT std::int32_t velmora_set_remote_display_active(std::int32_t active) {
  g_remote_display = active;
  return 0;
}
EXPORT std::int32_t velmora_keep_host_reachable() { return -1; }
EXPORT std::int32_t velmora_clear_host_reachable() { return -1; }
EXPORT std::int32_t velmora_display_is_asleep() { return -1; }
EXPORT std::int32_t velmora_start_frame_forcing() { return 0; }
EXPORT void velmora_stop_frame_forcing() {}
EXPORT std::int32_t velmora_is_frame_forcing_active() { return 0; }
EXPORT void velmora_force_frame_update() {}
EXPORT std::int32_t velmora_service_is_running() { return 0; }
EXPORT std::int32_t velmora_service_connect() { return -1; }
EXPORT void velmora_service_disconnect() {}
EXPORT std::int32_t velmora_service_start_capture(std::int32_t, std::int32_t*, std::int32_t*) { return -1; }
EXPORT std::int32_t velmora_service_stop_capture() { return -1; }
EXPORT std::uint8_t* velmora_service_get_frame(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*) {
  return nullptr;
}
EXPORT std::int32_t velmora_service_is_connected() { return 0; }
EXPORT std::int32_t velmora_service_is_capturing() { return 0; }
EXPORT void velmora_free_buffer(std::uint8_t*) {}
#ifndef FAKE_NO_AUDIO
EXPORT std::int32_t velmora_gamestream_audio_initialize() { return 0; }
EXPORT std::int32_t velmora_gamestream_audio_submit(const std::uint8_t* p, std::int32_t length) {
  ++g_audio_calls;
  g_audio_length = length;
  g_audio_pointer = p;
  return 0;
}
EXPORT void velmora_gamestream_audio_destroy() {}
EXPORT std::uint64_t velmora_gamestream_audio_dropped_packets() { return 0; }
#endif
// Decryption that says "no" and a recovery that says "done", so a test sees which was called.
EXPORT std::int32_t velmora_gcm128_decrypt(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::intptr_t,
                                           const std::uint8_t*, std::intptr_t, std::uint8_t*) {
  return -1;
}
EXPORT std::int32_t velmora_fec_reconstruct(std::intptr_t, std::intptr_t, std::intptr_t, std::uint8_t*,
                                            const std::uint8_t*) {
  return 0;
}
