#pragma once
// Short forms of outside text for logs and error messages: a value of any size costs a line of
// bounded length.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length of the longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::size_t excerpt_length(std::string_view s, std::size_t max) noexcept;

// `s` itself when it has at most `max` bytes, else its first bytes (cut as above) followed by
// "... (<size> bytes)".
std::string excerpt(std::string_view s, std::size_t max = 128);

// The suffix that excerpt puts after a cut prefix.
std::string excerpt_suffix(std::size_t size);

}  // namespace base
