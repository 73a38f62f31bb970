#include "messages/json.h"

namespace messages {

Decoded<Value> parse_json_value(std::string_view text) {
  return decode_with<Value>(text, [](Reader& r, Value& v) { return r.read_value(v, true); });
}

base::Result<const char*> c_string(const std::string& s) {
  if (has_nul(s)) return base::Err("text holds a NUL character");
  return s.c_str();
}

}  // namespace messages
