// The control-port reply decoder on arbitrary bytes: it answers or refuses, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service_client/service_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = velmora_native::service_client::decode_response(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
