#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "base/error.h"

namespace base {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error("getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<Uuid> Uuid::new_v4() {
  Uuid u;
  VR_TRY_STATUS(fill_random(u.bytes));
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

namespace {
std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0f];
  }
  return out;
}
}  // namespace

std::string Uuid::hyphenated() const { return hex(bytes, true); }
std::string Uuid::simple() const { return hex(bytes, false); }

}  // namespace base
