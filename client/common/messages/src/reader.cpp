#include "messages/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/excerpt.h"
#include "base/utf8.h"
#include "messages/log_form.h"
#include "messages/writer.h"

namespace messages {

// ---------------------------------------------------------------- texts

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: break;
  }
  return "floating point `" + format_double(n.f) + "`";
}

namespace {
void append_excerpt(std::string& out, std::string_view s, bool quote) {
  size_t n = base::excerpt_length(s, kTextExcerpt);
  out += quote ? quoted(s.substr(0, n)) : std::string(s.substr(0, n));
  if (n < s.size()) out += base::excerpt_suffix(s.size());
}
}  // namespace

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_excerpt(out, s, true);
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::F64: return "floating point `" + format_double(v.as_f64()) + "`";
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "map";
}

std::string invalid_type_text(std::string_view received, std::string_view expecting) {
  std::string s = "invalid type: ";
  s.append(received).append(", expected ").append(expecting);
  return s;
}

std::string invalid_value_text(std::string_view received, std::string_view expecting) {
  std::string s = "invalid value: ";
  s.append(received).append(", expected ").append(expecting);
  return s;
}

std::string invalid_length_text(uint64_t n, std::string_view expecting) {
  std::string s = "invalid length " + std::to_string(n) + ", expected ";
  s.append(expecting);
  return s;
}

std::string missing_field_text(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).append("`");
  return s;
}

std::string duplicate_field_text(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).append("`");
  return s;
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  append_excerpt(s, name, false);
  s.append("`, expected one of ");
  bool first = true;
  for (std::string_view n : names) {
    if (!first) s.append(", ");
    first = false;
    s.append("`").append(n).append("`");
  }
  return s;
}

std::string masked_error_text(std::string_view text) {
  // Only descriptions that carry the received value change; "null", "sequence" and the like stay.
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    if (text.substr(0, lead.size()) != lead) continue;
    size_t exp = text.rfind(", expected ");
    if (exp == std::string_view::npos || exp < lead.size()) break;
    std::string_view received = text.substr(lead.size(), exp - lead.size());
    for (std::string_view kind : {"string ", "integer ", "floating point "}) {
      if (received.substr(0, kind.size()) != kind) continue;
      std::string out(lead);
      out.append(kind).append(kLogMask).append(text.substr(exp));
      return out;
    }
    break;
  }
  return std::string(text);
}

std::string with_elements(std::string_view record, size_t n) {
  std::string s(record);
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

// ---------------------------------------------------------------- errors

bool Reader::fail_at(size_t offset, std::string_view text) {
  std::string_view before(data_, offset);
  size_t nl = before.rfind('\n');
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  uint64_t line = 1 + static_cast<uint64_t>(std::count(data_, data_ + line_start, '\n'));
  err_ = DecodeError{std::string(text), line, offset - line_start};
  failed_ = true;
  fixable_ = false;
  return false;
}

bool Reader::fail_data(std::string text) {
  err_ = DecodeError{std::move(text), 0, 0};
  failed_ = true;
  fixable_ = true;
  return false;
}

bool Reader::fail_unplaced(std::string text) {
  err_ = DecodeError{std::move(text), 0, 0};
  failed_ = true;
  fixable_ = false;
  return false;
}

bool Reader::fix_position() {
  if (error_unplaced()) {
    std::string text = std::move(err_.text);
    fail_at(pos_, text);
  }
  return false;
}

// ---------------------------------------------------------------- tokens

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= len_) return fail(err::kEofValue);
    char c = data_[pos_++];
    if (c != expected) return fail(err::kExpectedIdent);
  }
  return true;
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The decimal exponent of the first significant digit of [b, e), saturated; false when every
// digit is zero.
bool leading_exponent(const char* b, const char* e, int64_t& out) {
  const char* p = b;
  if (p < e && *p == '-') ++p;
  int64_t int_digits = 0;
  int64_t pos = 0;  // exponent of the digit under p relative to the point, before any shift
  bool seen = false;
  const char* q = p;
  while (q < e && is_digit(*q)) ++q, ++int_digits;
  // Integer part.
  for (const char* r = p; r < q; ++r, ++pos) {
    if (*r != '0') {
      out = int_digits - 1 - pos;
      seen = true;
      break;
    }
  }
  if (q < e && *q == '.') {
    ++q;
    int64_t k = 0;
    while (q < e && is_digit(*q)) {
      ++k;
      if (!seen && *q != '0') {
        out = -k;
        seen = true;
      }
      ++q;
    }
  }
  if (!seen) return false;
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (q < e && (*q == '+' || *q == '-')) neg = *q++ == '-';
    int64_t x = 0;
    while (q < e && is_digit(*q)) {
      if (x < 1000000000) x = x * 10 + (*q - '0');
      ++q;
    }
    out += neg ? -x : x;
  }
  return true;
}

}  // namespace

bool Reader::parse_number(bool positive, Number& out) {
  const size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= len_) return fail(err::kEofValue);
  char c = data_[pos_++];
  bool is_float = false;
  uint64_t sig = 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(err::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      uint64_t d = static_cast<uint64_t>(data_[pos_] - '0');
      if (!is_float && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) sig = sig * 10 + d;
      ++pos_;
    }
  } else {
    return fail(err::kInvalidNumber);
  }
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(peek())) return pos_ < len_ ? fail_peek(err::kInvalidNumber) : fail_peek(err::kEofValue);
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= len_) return fail(err::kEofValue);
    if (!is_digit(data_[pos_])) {
      ++pos_;
      return fail(err::kInvalidNumber);
    }
    while (is_digit(peek())) ++pos_;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = sig;
      return true;
    }
    if (sig != 0 && sig <= (uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<int64_t>(0 - sig);
      return true;
    }
  }
  // A double: correctly rounded from the text; beyond the largest finite double is an error,
  // below the smallest it reads as zero.
  const char* b = data_ + start;
  const char* e = data_ + pos_;
  out.kind = Number::Kind::F64;
  int64_t exp10 = 0;
  if (!leading_exponent(b, e, exp10)) {
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  if (exp10 > 400) return fail(err::kNumberOutOfRange);
  if (exp10 < -400) {
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(b, e, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    if (exp10 > 0) return fail(err::kNumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || r.ptr != e) {
    return fail(err::kInvalidNumber);
  }
  if (d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) {
    return fail(err::kNumberOutOfRange);
  }
  out.f = d;
  return true;
}

namespace {

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The next byte that ends a plain run inside a string: '"', '\\' or a control byte.
inline size_t scan_plain(const char* p, size_t pos, size_t len) {
  while (pos < len) {
    unsigned char c = static_cast<unsigned char>(p[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++pos;
  }
  return pos;
}

}  // namespace

bool Reader::check_utf8(const char* b, const char* e) {
  if (base::valid_utf8({b, static_cast<std::size_t>(e - b)})) return true;
  return fail(err::kInvalidCodePoint);
}

bool Reader::decode_hex(uint16_t& out) {
  if (len_ - pos_ < 4) {
    pos_ = len_;
    return fail(err::kEofString);
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(data_[pos_++]);
    if (v < 0) return fail(err::kInvalidEscape);
    n = static_cast<uint16_t>((n << 4) | v);
  }
  out = n;
  return true;
}

bool Reader::parse_unicode_escape(std::string& scratch) {
  uint16_t n;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(err::kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch, n);
    return true;
  }
  // A leading surrogate: a trailing one must follow at once.
  if (pos_ >= len_) return fail(err::kEofString);
  if (data_[pos_] != '\\') {
    ++pos_;
    return fail(err::kUnexpectedEndOfHexEscape);
  }
  ++pos_;
  if (pos_ >= len_) return fail(err::kEofString);
  if (data_[pos_] != 'u') {
    ++pos_;
    return fail(err::kUnexpectedEndOfHexEscape);
  }
  ++pos_;
  uint16_t n2;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(err::kLoneSurrogate);
  uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch, cp);
  return true;
}

bool Reader::parse_escape(std::string& scratch) {
  if (pos_ >= len_) return fail(err::kEofString);
  char c = data_[pos_++];
  switch (c) {
    case '"': scratch.push_back('"'); break;
    case '\\': scratch.push_back('\\'); break;
    case '/': scratch.push_back('/'); break;
    case 'b': scratch.push_back('\b'); break;
    case 'f': scratch.push_back('\f'); break;
    case 'n': scratch.push_back('\n'); break;
    case 'r': scratch.push_back('\r'); break;
    case 't': scratch.push_back('\t'); break;
    case 'u': return parse_unicode_escape(scratch);
    default: return fail(err::kInvalidEscape);
  }
  return true;
}

bool Reader::parse_str(std::string_view& out) {
  size_t start = pos_;
  bool copied = false;
  for (;;) {
    pos_ = scan_plain(data_, pos_, len_);
    if (pos_ >= len_) return fail(err::kEofString);
    char c = data_[pos_];
    if (c == '"') {
      if (!copied) {
        ++pos_;
        if (!check_utf8(data_ + start, data_ + pos_ - 1)) return false;
        out = std::string_view(data_ + start, pos_ - 1 - start);
        return true;
      }
      scratch_.append(data_ + start, pos_ - start);
      ++pos_;
      if (!check_utf8(scratch_.data(), scratch_.data() + scratch_.size())) return false;
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(data_ + start, pos_ - start);
      ++pos_;
      if (!parse_escape(scratch_)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail(err::kControlChar);
  }
}

bool Reader::skip_str() {
  std::string_view ignored;
  return parse_str(ignored);
}

bool Reader::ignore_value() {
  // The open brackets of the value, innermost last; no recursion and no depth limit.
  std::string open;
  for (;;) {
    int c = skip_ws();
    if (c < 0) return fail_peek(err::kEofValue);
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-': {
        eat();
        Number n;
        if (!parse_number(false, n)) return false;
        break;
      }
      case '"':
        eat();
        if (!skip_str()) return false;
        break;
      case '[':
      case '{':
        open.push_back(static_cast<char>(c));
        eat();
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          Number n;
          if (!parse_number(true, n)) return false;
          break;
        }
        return fail_peek(err::kExpectedValue);
    }
    // After a value, or right after an opening bracket: close what can be closed, then find
    // the start of the next value.
    bool after_value = !opened;
    for (;;) {
      if (open.empty()) return true;
      char frame = open.back();
      int d = skip_ws();
      if (d < 0) return fail_peek(frame == '[' ? err::kEofList : err::kEofObject);
      if ((frame == '[' && d == ']') || (frame == '{' && d == '}')) {
        eat();
        open.pop_back();
        after_value = true;
        continue;
      }
      if (after_value) {
        if (d != ',') return fail_peek(frame == '[' ? err::kExpectedListCommaOrEnd : err::kExpectedObjectCommaOrEnd);
        eat();
        int e = skip_ws();
        if (e < 0) return fail_peek(err::kEofValue);
        if ((frame == '[' && e == ']') || (frame == '{' && e == '}')) return fail_peek(err::kTrailingComma);
      }
      if (frame == '{') {
        int k = skip_ws();
        if (k < 0) return fail_peek(err::kEofObject);
        if (k != '"') return fail_peek(err::kKeyMustBeString);
        eat();
        if (!skip_str()) return false;
        int colon = skip_ws();
        if (colon < 0) return fail_peek(err::kEofObject);
        if (colon != ':') return fail_peek(err::kExpectedColon);
        eat();
      }
      break;  // a value follows
    }
  }
}

bool Reader::end() {
  if (skip_ws() >= 0) return fail_peek(err::kTrailingCharacters);
  return true;
}

// ---------------------------------------------------------------- containers

bool Reader::seq_next(SeqState& s, bool& has) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofList);
  if (c == ']') {
    has = false;
    return true;
  }
  if (s.first) {
    s.first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_peek(err::kExpectedListCommaOrEnd);
  eat();
  int d = skip_ws();
  if (d == ']') return fail_peek(err::kTrailingComma);
  if (d < 0) return fail_peek(err::kEofValue);
  has = true;
  return true;
}

bool Reader::map_next_key(MapState& s, bool& has, std::string_view& key) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofObject);
  if (c == '}') {
    has = false;
    return true;
  }
  if (s.first) {
    s.first = false;
    if (c != '"') return fail_peek(err::kKeyMustBeString);
  } else {
    if (c != ',') return fail_peek(err::kExpectedObjectCommaOrEnd);
    eat();
    int d = skip_ws();
    if (d == '}') return fail_peek(err::kTrailingComma);
    if (d < 0) return fail_peek(err::kEofValue);
    if (d != '"') return fail_peek(err::kKeyMustBeString);
  }
  eat();
  has = true;
  return parse_str(key);
}

bool Reader::map_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek(err::kEofObject);
  return fail_peek(err::kExpectedColon);
}

bool Reader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return skip_ws() == ']' ? fail_peek(err::kTrailingComma) : fail_peek(err::kTrailingCharacters);
  }
  if (c < 0) return fail_peek(err::kEofList);
  return fail_peek(err::kTrailingCharacters);
}

bool Reader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(err::kTrailingComma);
  if (c < 0) return fail_peek(err::kEofObject);
  return fail_peek(err::kTrailingCharacters);
}

// ---------------------------------------------------------------- typed reads

bool Reader::invalid_type(std::string_view expecting) {
  int c = peek();
  std::string received;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      received = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      received = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      received = "boolean `false`";
      break;
    case '-': {
      eat();
      Number n;
      if (!parse_number(false, n)) return false;
      received = describe(n);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      received = describe_string(s);
      break;
    }
    case '[': received = "sequence"; break;
    case '{': received = "map"; break;
    default:
      if (is_digit(c)) {
        Number n;
        if (!parse_number(true, n)) return false;
        received = describe(n);
        break;
      }
      return fail_peek(err::kExpectedValue);
  }
  fail_data(invalid_type_text(received, expecting));
  return fix_position();
}

bool Reader::read_str(std::string_view& out, std::string_view expecting) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  if (c != '"') return invalid_type(expecting);
  eat();
  return parse_str(out);
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  std::string_view s;
  if (!read_str(s, expecting)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::read_number(Number& out, std::string_view expecting) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  if (c == '-') {
    eat();
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return invalid_type(expecting);
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  out = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
        : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                      : n.f;
  return true;
}

bool Reader::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  out = n.kind == Number::Kind::U64   ? static_cast<float>(n.u)
        : n.kind == Number::Kind::I64 ? static_cast<float>(n.i)
                                      : static_cast<float>(n.f);
  return true;
}

bool Reader::read_unit(std::string_view expecting) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return invalid_type(expecting);
}

bool Reader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (skip_ws() == 'n') {
    eat();
    was_null = true;
    return parse_ident("ull");
  }
  return true;
}

namespace {

void sort_members(Members& m) {
  // Byte order of keys; of repeated keys the last one stays.
  std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t w = 0;
  for (size_t r = 0; r < m.size(); ++r) {
    if (w > 0 && m[w - 1].first == m[r].first) {
      m[w - 1].second = std::move(m[r].second);
    } else {
      if (w != r) m[w] = std::move(m[r]);
      ++w;
    }
  }
  m.resize(w);
}

}  // namespace

bool Reader::read_value(Value& out, bool sort_keys) { return read_value_rec(out, sort_keys); }

bool Reader::read_value_rec(Value& out, bool sort_keys) {
  int c = skip_ws();
  if (c < 0) return fail_peek(err::kEofValue);
  switch (c) {
    case 'n':
      eat();
      out = Value();
      return parse_ident("ull");
    case 't':
      eat();
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      eat();
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      out = Value(std::string(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      Array a;
      SeqState s;
      bool ok = true;
      for (;;) {
        bool has = false;
        if (!seq_next(s, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        a.emplace_back();
        if (!read_value_rec(a.back(), sort_keys)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!ok || !end_seq()) return false;
      out = Value(std::move(a));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      Members m;
      MapState s;
      bool ok = true;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!map_next_key(s, has, key)) {
          ok = false;
          break;
        }
        if (!has) break;
        m.emplace_back(std::string(key), Value());
        if (!map_colon() || !read_value_rec(m.back().second, sort_keys)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!ok || !end_map()) return false;
      if (sort_keys) sort_members(m);
      out = Value(std::move(m));
      return true;
    }
    default: break;
  }
  Number n;
  if (c == '-') {
    eat();
    if (!parse_number(false, n)) return false;
  } else if (is_digit(c)) {
    if (!parse_number(true, n)) return false;
  } else {
    return fail_peek(err::kExpectedValue);
  }
  out = n.kind == Number::Kind::U64 ? Value(n.u) : n.kind == Number::Kind::I64 ? Value(n.i) : Value(n.f);
  return true;
}

// ---------------------------------------------------------------- buffered values

bool read_variant_name(Reader& r, size_t& idx, int (*find)(std::string_view),
                       std::string (*unknown)(std::string_view)) {
  std::string_view name;
  if (!r.read_str(name, "variant identifier")) return false;
  int i = find(name);
  if (i < 0) {
    r.fail_data(unknown(name));
    return r.fix_position();
  }
  idx = static_cast<size_t>(i);
  return true;
}

namespace buffered {

bool fail(DecodeError& e, std::string text) {
  e = DecodeError{std::move(text), 0, 0};
  return false;
}

bool read_str(const Value& v, std::string_view& out, DecodeError& e, std::string_view expecting) {
  if (!v.is_string()) return fail(e, invalid_type_text(describe(v), expecting));
  out = v.as_string();
  return true;
}

bool read_string(const Value& v, std::string& out, DecodeError& e, std::string_view expecting) {
  if (!v.is_string()) return fail(e, invalid_type_text(describe(v), expecting));
  out = v.as_string();
  return true;
}

bool read_bool(const Value& v, bool& out, DecodeError& e) {
  if (!v.is_bool()) return fail(e, invalid_type_text(describe(v), "a boolean"));
  out = v.as_bool();
  return true;
}

bool read_f64(const Value& v, double& out, DecodeError& e) {
  if (v.is_u64())
    out = static_cast<double>(v.as_u64());
  else if (v.is_i64())
    out = static_cast<double>(v.as_i64());
  else if (v.is_f64())
    out = v.as_f64();
  else
    return fail(e, invalid_type_text(describe(v), "f64"));
  return true;
}

bool read_f32(const Value& v, float& out, DecodeError& e) {
  if (v.is_u64())
    out = static_cast<float>(v.as_u64());
  else if (v.is_i64())
    out = static_cast<float>(v.as_i64());
  else if (v.is_f64())
    out = static_cast<float>(v.as_f64());
  else
    return fail(e, invalid_type_text(describe(v), "f32"));
  return true;
}

bool read_unit(const Value& v, DecodeError& e, std::string_view expecting) {
  if (!v.is_null()) return fail(e, invalid_type_text(describe(v), expecting));
  return true;
}

}  // namespace buffered

}  // namespace messages
