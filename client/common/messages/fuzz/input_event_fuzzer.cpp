// Any data-channel message decodes to an event or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/streaming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = streaming::decode_input_event(in);
  if (!e.ok() && e.error().text.empty()) std::abort();
  if (e.ok()) {
    if (auto* s = std::get_if<streaming::input::Scroll>(&*e)) {
      (void)streaming::wheel_units(s->delta_x);
      (void)streaming::wheel_units(-static_cast<int64_t>(s->delta_y));
    }
  }
  return 0;
}
