#include "base/excerpt.h"

namespace base {

std::size_t excerpt_length(std::string_view s, std::size_t max) noexcept {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  // Step back over continuation bytes so the cut lands before a lead byte.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string excerpt_suffix(std::size_t size) { return "... (" + std::to_string(size) + " bytes)"; }

std::string excerpt(std::string_view s, std::size_t max) {
  std::size_t n = excerpt_length(s, max);
  if (n == s.size()) return std::string(s);
  std::string out(s.substr(0, n));
  out += excerpt_suffix(s.size());
  return out;
}

}  // namespace base
