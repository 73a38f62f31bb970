#pragma once
// A fuzz input as a few messages: the parts between "\n--\n" separators, at most `most` of them,
// each handed to f(part, index) in turn.

#include <cstddef>
#include <string_view>

namespace fuzz {

template <class F>
void for_each_part(std::string_view in, int most, F f) {
  for (int i = 0; i < most && !in.empty(); ++i) {
    const std::size_t cut = in.find("\n--\n");
    f(in.substr(0, cut), i);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 4);
  }
}

}  // namespace fuzz
