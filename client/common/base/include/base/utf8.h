#pragma once
// UTF-8 checks for outside bytes, and outside bytes made into valid text for logs and messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut short.
bool valid_utf8(std::string_view s) noexcept;

// `s` with every byte that does not begin a well-formed sequence (overlong forms, surrogates and
// code points above U+10FFFF included) replaced by U+FFFD, one replacement a byte.
std::string lossy_utf8(std::string_view s);

// `s` without Unicode white space (the ASCII spaces, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// The segments of valid UTF-8 `s` between runs of that same white space; none at either end.
std::vector<std::string_view> split_unicode_space(std::string_view s);

// `s` as UTF-16 code units, a character above U+FFFF as its two surrogates (the high one first);
// each byte that does not begin a well-formed sequence becomes U+FFFD.
std::vector<std::uint16_t> utf16_units(std::string_view s);

}  // namespace base
