#include "messages/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.h"

namespace messages {

namespace {

// Escape of each byte below 0x20 and of '"' and '\\'; 0 for bytes copied as they are.
struct EscapeTable {
  char e[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) e[i] = 'u';
    e[0x08] = 'b';
    e[0x09] = 't';
    e[0x0A] = 'n';
    e[0x0C] = 'f';
    e[0x0D] = 'r';
    e[0x22] = '"';
    e[0x5C] = '\\';
  }
};
constexpr EscapeTable kEscape;

struct Range {
  uint32_t lo, hi;
};
constexpr Range kQuotedEscapes[] = {
#include "escape_ranges.inc"
};

bool escaped_in_quoted(uint32_t cp) {
  auto it = std::upper_bound(std::begin(kQuotedEscapes), std::end(kQuotedEscapes), cp,
                             [](uint32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kQuotedEscapes)) return false;
  --it;
  return cp <= it->hi;
}

// Decodes one UTF-8 sequence at s[i]; on a malformed one gives U+FFFD and one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 9;
  if (n == 0) {
    ++i;
    return c;
  }
  if (n == 9 || i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = c & (0x3F >> n);
  for (size_t k = 1; k <= n; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += n + 1;
  return cp;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char esc = kEscape.e[static_cast<unsigned char>(s[i])];
    if (esc == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (esc == 'u') {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out.append("u00");
      base::append_hex(out, c);
    } else {
      out.push_back(esc);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int e = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
  const int len = static_cast<int>(n);
  const int kk = e + 1;    // position of the decimal point relative to the first digit
  const int k = kk - len;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out.append(digits, n);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, n - static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.append(std::to_string(e));
  }
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (escaped_in_quoted(cp)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out.append("\\u{");
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      out.push_back('}');
    } else if (cp == 0xFFFD && (i - start) == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      out.append("\\u{fffd}");
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------- Writer

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Indented) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Indented) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Indented) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Indented) newline_indent();
  append_json_string(out_, k);
  out_.append(style_ == Style::Indented ? ": " : ":");
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  append_double(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: null(); return;
    case Value::Kind::Bool: boolean(v.as_bool()); return;
    case Value::Kind::U64: u64(v.as_u64()); return;
    case Value::Kind::I64: i64(v.as_i64()); return;
    case Value::Kind::F64: f64(v.as_f64()); return;
    case Value::Kind::String: string(v.as_string()); return;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

std::string to_json(const Value& v) {
  std::string s;
  Writer w(s);
  w.value(v);
  return s;
}

std::string to_json_indented(const Value& v) {
  std::string s;
  Writer w(s, Writer::Style::Indented);
  w.value(v);
  return s;
}

}  // namespace messages
