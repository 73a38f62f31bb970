#pragma once
// How a log line carries outside text: control characters (but the tab) are written escaped, so
// no value can break a line or drive a terminal, and a message longer than kMaxMessage is cut.
// The host's line layout and the client's log file both write messages through this.

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "base/excerpt.h"

namespace logging {

inline constexpr std::size_t kMaxMessage = 16 * 1024;

// Appends the escaped form of `s` to `dest` (anything with append(const char*, const char*)).
template <class Dest>
void append_escaped(Dest& dest, std::string_view s) {
  auto add = [&dest](std::string_view part) { dest.append(part.data(), part.data() + part.size()); };
  std::size_t n = base::excerpt_length(s, kMaxMessage);
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char hex[12];
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      add(s.substr(plain, i - plain));
      if (c == '\n')
        add("\\n");
      else if (c == '\r')
        add("\\r");
      else
        add(std::string_view(hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "\\x%02x", c))));
      plain = i + 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 controls (CSI among them) in their UTF-8 form.
      add(s.substr(plain, i - plain));
      add(std::string_view(hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "\\u{%02x}",
                                                                       static_cast<unsigned char>(s[i + 1])))));
      plain = i + 2;
      ++i;
    }
  }
  add(s.substr(plain, n - plain));
  if (n < s.size()) add(base::excerpt_suffix(s.size()));
}

}  // namespace logging
