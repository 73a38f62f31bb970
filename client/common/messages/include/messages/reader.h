#pragma once
// The strict JSON reader. It pulls tokens straight from the input so that typed records decode
// field by field, without building a generic value first; strings without escapes are handed
// out as views of the input. Every failure is one DecodeError with the exact text and position.
//
// Calls return false on failure; the error is then held by the reader (error()/take_error()).
// Syntax errors carry their position at once. Data errors (wrong kind, out of range, missing or
// duplicate keys) are raised without one and placed by the innermost typed read that returns,
// where the reader stands at that moment.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "messages/decode_error.h"
#include "messages/value.h"

namespace messages {

// The syntax texts.
namespace err {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace err

// A number as the reader classifies it: unsigned when it has no sign, fraction or exponent and
// fits; signed when negative and fits; a double otherwise (-0 included).
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// Descriptions of received values for the data-error texts. Received text longer than
// kTextExcerpt bytes is cut to an excerpt with its length, so an error stays small whatever the
// input.
inline constexpr size_t kTextExcerpt = 64;
std::string describe(const Number& n);
std::string describe(const Value& v);
std::string describe_string(std::string_view s);  // string "..."

// The data-error texts.
std::string invalid_type_text(std::string_view received, std::string_view expecting);
std::string invalid_value_text(std::string_view received, std::string_view expecting);
std::string invalid_length_text(uint64_t n, std::string_view expecting);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
// "unknown variant `name`, expected one of `a`, `b`"; names joined as given.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
inline std::string unknown_variant_text(std::string_view name, std::initializer_list<std::string_view> names) {
  return unknown_variant_text(name, std::span<const std::string_view>(names.begin(), names.size()));
}
// The same text with the received value in a secret field's error replaced by the mask:
// "invalid type: <masked>, expected a string".
std::string masked_error_text(std::string_view text);
// "<record> with N elements" / "with 1 element".
std::string with_elements(std::string_view record, size_t n);

// Parsing state of an array or object being read element by element.
struct SeqState {
  bool first = true;
};
struct MapState {
  bool first = true;
};

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view input) : data_(input.data()), len_(input.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- error state
  bool failed() const { return failed_; }
  const DecodeError& error() const { return err_; }
  DecodeError take_error() { return std::move(err_); }
  size_t offset() const { return pos_; }
  std::string_view input() const { return {data_, len_}; }

  // ---- bytes and whitespace
  int peek() const { return pos_ < len_ ? static_cast<unsigned char>(data_[pos_]) : -1; }
  void eat() { ++pos_; }
  // Skips space, tab, line feed and carriage return; returns the next byte or -1.
  int skip_ws() {
    while (pos_ < len_) {
      char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  // ---- raising errors (all return false)
  // A syntax error at the current point / just after the byte looked at.
  bool fail(std::string_view text) { return fail_at(pos_, text); }
  bool fail_peek(std::string_view text) { return fail_at(pos_ < len_ ? pos_ + 1 : len_, text); }
  bool fail_at(size_t offset, std::string_view text);
  // A data error without a position yet; the enclosing typed read places it.
  bool fail_data(std::string text);
  // A data error that keeps no position.
  bool fail_unplaced(std::string text);
  // Places a pending data error at the current point. Returns false.
  bool fix_position();
  // Masks the received value in the held error (see masked_error_text).
  void mask_error() { err_.text = masked_error_text(err_.text); }
  // Whether the held error still waits for its position.
  bool error_unplaced() const { return failed_ && !err_.has_position() && fixable_; }

  // ---- nesting budget
  bool enter() {
    if (--depth_ == 0) return fail_peek(err::kRecursionLimit);
    return true;
  }
  void leave() { ++depth_; }

  // ---- tokens
  // After the first letter of a literal: checks the rest ("ull", "rue", "alse").
  bool parse_ident(std::string_view rest);
  // At the first digit (after an eaten "-" when !positive).
  bool parse_number(bool positive, Number& out);
  // After the opening quote: the content with escapes resolved. The view points into the input
  // or into the reader's scratch buffer and stays valid until the next string is read.
  bool parse_str(std::string_view& out);
  // Passes over a value of any shape without recursion; verifies its syntax.
  bool ignore_value();
  // Only whitespace may follow the top-level value.
  bool end();

  // ---- arrays and objects element by element (after "[" or "{" was eaten)
  // has = false at "]"; handles ",", the trailing comma and the end of input.
  bool seq_next(SeqState& s, bool& has);
  // has = false at "}"; on true the key is read (a view as parse_str gives).
  bool map_next_key(MapState& s, bool& has, std::string_view& key);
  // The ":" between a key and its value.
  bool map_colon();
  // The closing bracket after a visitor finished (trailing comma and characters refused).
  bool end_seq();
  bool end_map();

  // ---- typed reads; each places a pending data error where it stops
  // The invalid-type error for the next value (reads it to describe it).
  bool invalid_type(std::string_view expecting);
  bool read_str(std::string_view& out, std::string_view expecting = "a string");
  bool read_string(std::string& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_number(Number& out, std::string_view expecting);
  template <class Int>
  bool read_int(Int& out);
  bool read_f32(float& out);
  bool read_f64(double& out);
  // The unit value null (expecting text as given, e.g. "unit").
  bool read_unit(std::string_view expecting);
  // For optional values: true (and consumed) when the next value is null.
  bool read_null_if_present(bool& was_null);
  // Any value; sort_keys gives objects keys in byte order, each once (last wins), otherwise
  // members keep the text's order and repeats.
  bool read_value(Value& out, bool sort_keys);

  // A sequence visited element by element: elem(Reader&) reads one element.
  template <class Elem>
  bool read_seq(std::string_view expecting, Elem&& elem);
  // An object of string keys: entry(Reader&, std::string_view key) reads the value after the
  // colon (already taken).
  template <class Entry>
  bool read_map(std::string_view expecting, Entry&& entry);
  // A record: object form visited by on_map(Reader&, MapState&), array form (when allowed) by
  // on_seq(Reader&, SeqState&); any other value fails with the invalid-type text.
  template <class OnMap, class OnSeq>
  bool read_struct(std::string_view expecting, bool array_form, OnMap&& on_map, OnSeq&& on_seq);

  // Runs the closing check after a visitor, keeping the visitor's own error first.
  bool finish_container(bool visited, bool is_seq);

 private:
  // The frame shared by read_seq and read_map: the opening bracket, the nesting budget and the
  // closing check. step(done) reads one element, or sets done at the end.
  template <class Step>
  bool read_elements(char open, std::string_view expecting, Step&& step);

  bool parse_escape(std::string& scratch);
  bool parse_unicode_escape(std::string& scratch);
  bool decode_hex(uint16_t& out);
  bool skip_str();
  bool check_utf8(const char* b, const char* e);
  bool read_value_rec(Value& out, bool sort_keys);
  // Whether a view points into the input (and so outlives the next string read).
  bool in_input(std::string_view v) const {
    return std::less_equal<>{}(data_, v.data()) && std::less_equal<>{}(v.data() + v.size(), data_ + len_);
  }

  const char* data_;
  size_t len_;
  size_t pos_ = 0;
  int depth_ = kDepthBudget;
  std::string scratch_;
  bool failed_ = false;
  bool fixable_ = false;
  DecodeError err_;
};

// ---- templates

template <class Int>
bool Reader::read_int(Int& out) {
  static_assert(std::is_integral_v<Int>);
  constexpr std::string_view name = std::is_same_v<Int, uint8_t>    ? "u8"
                                    : std::is_same_v<Int, uint16_t> ? "u16"
                                    : std::is_same_v<Int, uint32_t> ? "u32"
                                    : std::is_same_v<Int, uint64_t> ? "u64"
                                    : std::is_same_v<Int, int8_t>   ? "i8"
                                    : std::is_same_v<Int, int16_t>  ? "i16"
                                    : std::is_same_v<Int, int32_t>  ? "i32"
                                                                    : "i64";
  Number n;
  if (!read_number(n, name)) return false;
  bool fits = false;
  if (n.kind == Number::Kind::U64) {
    fits = n.u <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
    if (fits) out = static_cast<Int>(n.u);
  } else if (n.kind == Number::Kind::I64) {
    if constexpr (std::is_signed_v<Int>) {
      fits = n.i >= static_cast<int64_t>(std::numeric_limits<Int>::min());
      if (fits) out = static_cast<Int>(n.i);
    }
  } else {
    fail_data(invalid_type_text(describe(n), name));
    return fix_position();
  }
  if (!fits) {
    fail_data(invalid_value_text(describe(n), name));
    return fix_position();
  }
  return true;
}

inline bool Reader::finish_container(bool visited, bool is_seq) {
  if (visited) return is_seq ? end_seq() : end_map();
  if (!error_unplaced()) return false;
  // The closing check runs even after a visitor error, so the error is placed after it; its
  // own failure is not reported.
  DecodeError kept = std::move(err_);
  failed_ = false;
  if (is_seq)
    (void)end_seq();
  else
    (void)end_map();
  err_ = std::move(kept);
  failed_ = true;
  fixable_ = true;
  return false;
}

template <class Step>
bool Reader::read_elements(char open, std::string_view expecting, Step&& step) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  if (c != open) return invalid_type(expecting);
  if (!enter()) return false;
  eat();
  bool ok = true;
  for (bool done = false; ok && !done;) ok = step(done);
  leave();
  if (!finish_container(ok, open == '[')) return fix_position();
  return true;
}

template <class Elem>
bool Reader::read_seq(std::string_view expecting, Elem&& elem) {
  SeqState s;
  return read_elements('[', expecting, [&](bool& done) {
    bool has = false;
    if (!seq_next(s, has)) return false;
    done = !has;
    return done || elem(*this);
  });
}

template <class Entry>
bool Reader::read_map(std::string_view expecting, Entry&& entry) {
  MapState s;
  std::string owned_key;
  return read_elements('{', expecting, [&](bool& done) {
    bool has = false;
    std::string_view key;
    if (!map_next_key(s, has, key)) return false;
    done = !has;
    if (done) return true;
    // An escaped key lives in the scratch buffer, which reading the value reuses.
    if (!in_input(key)) {
      owned_key.assign(key);
      key = owned_key;
    }
    return map_colon() && entry(*this, key);
  });
}

template <class OnMap, class OnSeq>
bool Reader::read_struct(std::string_view expecting, bool array_form, OnMap&& on_map, OnSeq&& on_seq) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  bool is_seq = c == '[';
  if (!is_seq && c != '{') return invalid_type(expecting);
  if (!enter()) return false;
  eat();
  bool ok;
  if (is_seq) {
    SeqState s;
    ok = array_form ? on_seq(*this, s) : fail_data(invalid_type_text("sequence", expecting));
  } else {
    MapState s;
    ok = on_map(*this, s);
  }
  leave();
  if (!finish_container(ok, is_seq)) return fix_position();
  return true;
}

// The typed reads over a buffered value (an object read whole before its record is known).
// Their errors carry no position.
// A variant name given as a JSON string, looked up with find (-1 when unknown); an unknown name
// fails with unknown(name) where the string ends.
bool read_variant_name(Reader& r, size_t& idx, int (*find)(std::string_view), std::string (*unknown)(std::string_view));

namespace buffered {
bool fail(DecodeError& e, std::string text);
bool read_str(const Value& v, std::string_view& out, DecodeError& e, std::string_view expecting = "a string");
bool read_string(const Value& v, std::string& out, DecodeError& e, std::string_view expecting = "a string");
bool read_bool(const Value& v, bool& out, DecodeError& e);
bool read_f32(const Value& v, float& out, DecodeError& e);
bool read_f64(const Value& v, double& out, DecodeError& e);
bool read_unit(const Value& v, DecodeError& e, std::string_view expecting);

template <class Int>
bool read_int(const Value& v, Int& out, DecodeError& e) {
  constexpr std::string_view name = std::is_same_v<Int, uint8_t>    ? "u8"
                                    : std::is_same_v<Int, uint16_t> ? "u16"
                                    : std::is_same_v<Int, uint32_t> ? "u32"
                                    : std::is_same_v<Int, uint64_t> ? "u64"
                                    : std::is_same_v<Int, int8_t>   ? "i8"
                                    : std::is_same_v<Int, int16_t>  ? "i16"
                                    : std::is_same_v<Int, int32_t>  ? "i32"
                                                                    : "i64";
  bool fits = false;
  if (v.is_u64()) {
    fits = v.as_u64() <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
    if (fits) out = static_cast<Int>(v.as_u64());
  } else if (v.is_i64()) {
    if constexpr (std::is_signed_v<Int>) {
      fits = v.as_i64() >= static_cast<int64_t>(std::numeric_limits<Int>::min());
      if (fits) out = static_cast<Int>(v.as_i64());
    }
  } else {
    return fail(e, invalid_type_text(describe(v), name));
  }
  if (!fits) return fail(e, invalid_value_text(describe(v), name));
  return true;
}
}  // namespace buffered

}  // namespace messages
