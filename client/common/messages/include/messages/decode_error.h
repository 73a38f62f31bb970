#pragma once
// The one failure of any decode: its text and where reading stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// A decoded value or the decode error; never throws.
template <class T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Decoded(DecodeError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DecodeError& error() const { return std::get<1>(v_); }

  // The error in display form, for callers that only pass the text on.
  base::Result<T> into_result() && {
    if (ok()) return base::Result<T>(std::move(*this).value());
    return base::Err(error().display());
  }

 private:
  std::variant<T, DecodeError> v_;
};

}  // namespace messages
