#include "logging/json_line.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "logging/setup.h"

namespace logging {

std::string json_message(std::span<const EventField> fields) {
  std::string message;
  for (const auto& f : fields) {
    if (f.name == "message" || message.empty()) message.assign(f.value);
  }
  return message;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string local_time_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t).time_since_epoch().count();
  auto secs = ms / 1000;
  auto frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) ::gmtime_r(&tt, &tm);
  // tm_gmtoff is whole seconds; round to the nearest minute.
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  long abs_min = ((off < 0 ? -off : off) + 30) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac), sign, abs_min / 60, abs_min % 60);
  return buf;
}

std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  out += "{\"level\":";
  append_json_string(out, level_name(level));
  out += ",\"message\":";
  append_json_string(out, message);
  out += ",\"target\":";
  append_json_string(out, target);
  out += ",\"timestamp\":";
  append_json_string(out, local_time_millis(t));
  out.push_back('}');
  return out;
}

}  // namespace logging
