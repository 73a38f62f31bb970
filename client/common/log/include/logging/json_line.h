#pragma once
// One event as a compact JSON line for programs that mirror their log to a reader:
// {"level":"INFO","message":"...","target":"velmora_capture","timestamp":"2025-03-14T09:26:53.589+01:00"}
// The keys are written in ascending byte order and nothing else is added.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace logging {

// A field of an event with its value already rendered as text (numbers in decimal, booleans
// as "true"/"false", errors as their message).
struct EventField {
  std::string_view name;
  std::string_view value;
};

// The line's message from the fields in their declared order: a field named "message" always
// replaces it; any other field sets it only while it is still empty.
std::string json_message(std::span<const EventField> fields);

// JSON string escaping: '"' and '\\' escaped, \b \f \n \r \t, other controls as \u00xx; every
// other byte (DEL and UTF-8 included) unchanged; '/' not escaped.
void append_json_string(std::string& out, std::string_view s);

// Local time of `t` as RFC 3339 with milliseconds (truncated) and a numeric offset ("+00:00",
// never "Z"), in the zone of the TZ rules in force.
std::string local_time_millis(std::chrono::system_clock::time_point t);

std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::chrono::system_clock::time_point t);

}  // namespace logging
