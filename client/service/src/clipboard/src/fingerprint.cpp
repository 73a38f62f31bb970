#include "clipboard/fingerprint.h"

#include "base/siphash.h"

#include <cstring>
#include <vector>

namespace clipboard {
std::uint64_t fingerprint_text(std::string_view text) {
  std::vector<std::uint8_t> buf;
  buf.reserve(text.size() + 6);
  buf.insert(buf.end(), {'t', 'e', 'x', 't', 0xFF});
  buf.insert(buf.end(), text.begin(), text.end());
  buf.push_back(0xFF);
  return base::siphash13(buf);
}

std::uint64_t fingerprint_image(std::span<const std::uint8_t> png) {
  std::vector<std::uint8_t> buf;
  buf.reserve(png.size() + 14);
  buf.insert(buf.end(), {'i', 'm', 'a', 'g', 'e', 0xFF});
  const std::uint64_t len = png.size();
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  buf.insert(buf.end(), png.begin(), png.end());
  return base::siphash13(buf);
}

}  // namespace clipboard
