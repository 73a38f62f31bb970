#pragma once
// The one-line diagnostic form of records: Name { key: value, ... }, texts quoted, absent
// optionals as None, present ones as Some(..). A mask hook hides values that must not reach
// a log.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/excerpt.h"
#include "messages/record.h"
#include "messages/writer.h"

namespace messages {

inline constexpr std::string_view kLogMask = "<masked>";
// Text values longer than this are logged as an excerpt with their length.
inline constexpr size_t kLogTextExcerpt = 8192;

inline void log_text(std::string& out, std::string_view s) {
  size_t n = base::excerpt_length(s, kLogTextExcerpt);
  out += quoted(s.substr(0, n));
  if (n < s.size()) out += base::excerpt_suffix(s.size());
}
inline void log_value(std::string& out, const std::string& s) { log_text(out, s); }
inline void log_value(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>, int> = 0>
void log_value(std::string& out, Int v) {
  out += std::to_string(v);
}
inline void log_value(std::string& out, float v) { out += format_double(static_cast<double>(v)); }

template <class T>
void log_value(std::string& out, const std::optional<T>& v);
template <class T>
void log_value(std::string& out, const std::vector<T>& v);
template <class Y>
void log_value(std::string& out, const std::map<std::string, Y>& v);
template <class T, std::enable_if_t<IsRecord<T>::value, int> = 0>
void log_value(std::string& out, const T& v);

template <class T>
void log_value(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  log_value(out, *v);
  out += ")";
}

template <class T>
void log_value(std::string& out, const std::vector<T>& v) {
  out += "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    log_value(out, v[i]);
  }
  out += "]";
}

template <class Y>
void log_value(std::string& out, const std::map<std::string, Y>& v) {
  out += "{";
  bool first = true;
  for (const auto& [k, y] : v) {
    if (!first) out += ", ";
    first = false;
    log_text(out, k);
    out += ": ";
    log_value(out, y);
  }
  out += "}";
}

// Writes a record as Name { key: value, ... }. mask(out, key, value) may write a field's value
// itself and return true; otherwise the value is written as it is.
template <class T, class Mask>
void log_record(std::string& out, std::string_view name, const T& v, Mask&& mask) {
  out += name;
  out += " { ";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (!first) out += ", ";
           first = false;
           out += f.key;
           out += ": ";
           if (!mask(out, f.key, v.*(f.member))) log_value(out, v.*(f.member));
         }()),
         ...);
      },
      Record<T>::fields);
  out += " }";
}

// The record's short name: its expecting text without the "struct " or "struct variant X::".
template <class T>
constexpr std::string_view record_name() {
  std::string_view e = Record<T>::expecting;
  size_t colons = e.rfind("::");
  if (colons != std::string_view::npos) return e.substr(colons + 2);
  size_t space = e.rfind(' ');
  return space == std::string_view::npos ? e : e.substr(space + 1);
}

template <class T, std::enable_if_t<IsRecord<T>::value, int>>
void log_value(std::string& out, const T& v) {
  log_record(out, record_name<T>(), v, [](std::string&, std::string_view, const auto&) { return false; });
}

}  // namespace messages
