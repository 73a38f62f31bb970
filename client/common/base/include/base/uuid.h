#pragma once
// Random version-4 UUIDs and random bytes from the system's secure generator (getrandom).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Fills `out` from getrandom(2); blocks only until the kernel's pool is first initialised.
Status fill_random(std::span<std::uint8_t> out);

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4, variant-1 UUID.
  static Result<Uuid> new_v4();

  // "6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b" (lower case, hyphenated).
  std::string hyphenated() const;
  // The same 32 lower-case hexadecimal digits without hyphens.
  std::string simple() const;

  bool operator==(const Uuid&) const = default;
};

// Whether `s` is a UUID's hyphenated text: 8-4-4-4-12 hexadecimal digits of either case.
bool is_hyphenated_uuid(std::string_view s) noexcept;

}  // namespace base
