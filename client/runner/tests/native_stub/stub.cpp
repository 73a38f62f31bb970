// A native library that lacks velmora_free_buffer: the plug-in must refuse to bind it. Built
// with VELMORA_STUB_WHOLE_ABI it binds, but its CPU decoder can never be created.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) std::int32_t velmora_create_decoder_for_codec(std::uint32_t, std::uint32_t,
                                                                                     std::int32_t) {
  return -1;
}
__attribute__((visibility("default"))) std::uint32_t velmora_get_available_decoders() { return 1; }
__attribute__((visibility("default"))) std::uint8_t* velmora_decode_frame(const std::uint8_t*, std::uint32_t,
                                                                          std::int32_t* n) {
  *n = -1;
  return nullptr;
}
__attribute__((visibility("default"))) void velmora_destroy_decoder() {}
#ifdef VELMORA_STUB_WHOLE_ABI
__attribute__((visibility("default"))) void velmora_free_buffer(void*) {}
#endif
}
