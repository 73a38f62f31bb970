#pragma once
// Outside bytes made into valid UTF-8 text for logs and messages.

#include <string>
#include <string_view>

namespace base {

// `s` with every byte that does not begin a well-formed sequence (overlong forms, surrogates and
// code points above U+10FFFF included) replaced by U+FFFD, one replacement a byte.
std::string lossy_utf8(std::string_view s);

}  // namespace base
