// Any frame decodes or fails cleanly; a decoded message writes back to text that decodes to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)signaling::mask_raw_text(in);
  auto m = signaling::decode_message(in);
  if (!m.ok()) {
    if (m.error().text.empty()) std::abort();
    return 0;
  }
  (void)signaling::log_form(*m);
  auto back = signaling::decode_message(signaling::encode_message(*m));
  if (!back.ok() || !(*back == *m)) std::abort();
  return 0;
}
