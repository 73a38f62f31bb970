#pragma once
// Whole-document entry points: text to a generic value and back, and the NUL check for texts
// that leave for C interfaces.

#include <string>
#include <string_view>

#include "base/result.h"
#include "messages/decode_error.h"
#include "messages/reader.h"
#include "messages/value.h"
#include "messages/writer.h"

namespace messages {

// One JSON document into a generic value: objects keyed in byte order (a repeated key keeps its
// last value), integers kept apart from doubles, at most 127 nested levels, nothing after it.
Decoded<Value> parse_json_value(std::string_view text);

// Runs read(Reader&) -> bool over the whole input and checks that nothing follows.
template <class T, class Read>
Decoded<T> decode_with(std::string_view input, Read&& read) {
  Reader r(input);
  T out{};
  if (!read(r, out) || !r.end()) return r.take_error();
  return out;
}

// A decoded string may hold NUL (from \u0000). Texts bound for a C API or a path go through
// this: the text itself, or an error when it holds a NUL.
base::Result<const char*> c_string(const std::string& s);
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace messages
