#pragma once
// ASCII-only case folding, for protocol tokens where locale rules must not apply.

#include <string>
#include <string_view>

namespace base {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace base
