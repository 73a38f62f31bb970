#pragma once
// The JSON writer: compact by default, or the two-space indented form. Appends to a string the
// caller owns, so a message is written with one growing buffer and no intermediate values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/value.h"

namespace messages {

// Appends s as a JSON string: only '"', '\\' and 0x00..0x1F are escaped; '/', 0x7F and UTF-8
// beyond ASCII are copied.
void append_json_string(std::string& out, std::string_view s);

// Shortest digits that read back as d, laid out as 30.0, 12.5, 0.00001, 1e20, 2.5e-7, -0.0.
// Non-finite values give "NaN", "inf", "-inf".
std::string format_double(double d);
void append_double(std::string& out, double d);

// The diagnostic quoted form: "..." with \" \\ \t \r \n \0 and \u{hex} for characters that
// are not printable or are combining marks. The apostrophe is not escaped.
std::string quoted(std::string_view s);

class Writer {
 public:
  enum class Style { Compact, Indented };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object member's key; the value follows with one of the calls below.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // non-finite values are written as null
  void string(std::string_view s);
  void value(const Value& v);
  // Appends already-written JSON text as the next value.
  void raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Compact text of a generic value (object keys in the value's order).
std::string to_json(const Value& v);
// Two-space indented text.
std::string to_json_indented(const Value& v);

}  // namespace messages
