// Any input either parses or fails with a positioned error; what parses writes back to text
// that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = messages::parse_json_value(in);
  if (!v.ok()) {
    if (v.error().line == 0 || v.error().text.empty()) std::abort();
    return 0;
  }
  std::string text = messages::to_json(*v);
  auto back = messages::parse_json_value(text);
  if (!back.ok() || !(*back == *v)) {
    // NaN cannot occur; -0.0 == 0.0 compares equal, which is fine here.
    std::abort();
  }
  (void)messages::to_json_indented(*v);
  return 0;
}
