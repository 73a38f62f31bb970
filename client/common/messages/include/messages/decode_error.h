#pragma once
// The one failure of any decode: its text and where reading stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace messages {

struct DecodeError {
  std::string text;
  // Counted from 1; 0 when the error has no position.
  uint64_t line = 0;
  // Bytes from the start of the line to the point; 0 when the error has no position.
  uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // "text" or "text at line L column C".
  std::string display() const;
  // Error("text", line: L, column: C) with the text in quoted form.
  std::string structural() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The common shape of an error, for callers that only pass the text on: the display form.
inline base::Err to_err(const DecodeError& e) { return base::Err(e.display()); }

// A decoded value or the decode error; never throws. into_result() gives the error in display
// form.
template <class T>
using Decoded = base::Result<T, DecodeError>;

}  // namespace messages
