#include "messages/streaming.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "messages/json.h"
#include "messages/reader.h"
#include "messages/record.h"
#include "messages/variant.h"

namespace messages {

using RR = ReadRule;
// An absent option is left out of what a viewer sends.
constexpr auto kOmit = WriteRule::OmitAbsent;

// The in-app host's events, in the order it reads their members (the first mistyped one counts).
// "modifiers" counts only as an object, and then only its groups that are true; anything else
// there is no map, and never a failure.
template <>
struct Codec<std::optional<streaming::local_input::Modifiers>> {
  static bool read(const Value& v, std::optional<streaming::local_input::Modifiers>& out, DecodeError&) {
    out.reset();
    if (!v.is_object()) return true;
    auto held = [&](std::string_view group) {
      const Value* g = v.find(group);
      return g && g->is_bool() && g->as_bool();
    };
    out = streaming::local_input::Modifiers{held("ctrl"), held("alt"), held("shift"), held("meta")};
    return true;
  }
};

// Read only leniently, so neither the array form nor the expected text is ever used.
#define VELMORA_LOCAL(Type) VELMORA_RECORD(streaming::local_input, "InputEvent", Type, false)
#define VELMORA_LOCAL_END VELMORA_RECORD_END

VELMORA_LOCAL(Mouse)
field("action", &T::action), field("x", &T::x), field("y", &T::y), field("button", &T::button),
    field("screenWidth", &T::screen_width),
    field("screenHeight", &T::screen_height) VELMORA_LOCAL_END VELMORA_LOCAL(Key) field("modifiers", &T::modifiers),
    field("keyCode", &T::key_code), field("vkCode", &T::vk_code), field("scanCode", &T::scan_code),
    field("pressed", &T::pressed) VELMORA_LOCAL_END VELMORA_LOCAL(Text) field("text", &T::text) VELMORA_LOCAL_END
    VELMORA_LOCAL(Scroll) field("deltaX", &T::delta_x),
    field("deltaY", &T::delta_y) VELMORA_LOCAL_END

#undef VELMORA_LOCAL
#undef VELMORA_LOCAL_END

#define VELMORA_EVENT(Type) VELMORA_RECORD(streaming::input, "InputEvent", Type, true)
#define VELMORA_END VELMORA_RECORD_END

    VELMORA_EVENT(Mouse) field("action", &T::action),
    field("x", &T::x, RR::Required, kOmit), field("y", &T::y, RR::Required, kOmit),
    field("button", &T::button, RR::Required, kOmit), field("screenWidth", &T::screen_width, RR::Required, kOmit),
    field("screenHeight", &T::screen_height, RR::Required, kOmit) VELMORA_END VELMORA_EVENT(Scroll)
        field("deltaX", &T::delta_x),
    field("deltaY", &T::delta_y) VELMORA_END VELMORA_EVENT(Key) field("scanCode", &T::scan_code),
    field("vkCode", &T::vk_code, RR::Default),
    field("pressed", &T::pressed) VELMORA_END VELMORA_EVENT(Text) field("text", &T::text) VELMORA_END
    VELMORA_EVENT(Lock) field("states", &T::states),
    field("mask", &T::mask, RR::Default) VELMORA_END VELMORA_EVENT(Quality)
        field("width", &T::width, RR::Required, WriteRule::NullAbsent),
    field("height", &T::height, RR::Required, kOmit), field("bitrate", &T::bitrate, RR::Required, kOmit),
    field("fps", &T::fps, RR::Required, kOmit) VELMORA_END VELMORA_EVENT(Gamepad) field("gamepadId", &T::gamepad_id),
    field("eventType", &T::event_type), field("button", &T::button, RR::Default, kOmit),
    field("pressed", &T::pressed, RR::Default, kOmit), field("axis", &T::axis, RR::Default, kOmit),
    field("value", &T::value, RR::Default, kOmit) VELMORA_END
#undef VELMORA_EVENT
#undef VELMORA_END

}  // namespace messages

namespace streaming {

using messages::Array;
using messages::DecodeError;
using messages::MapState;
using messages::Members;
using messages::Reader;
using messages::SeqState;
using messages::Value;

namespace {

constexpr std::string_view kInputEvent = "internally tagged enum InputEvent";

using Tags = messages::VariantCodec<InputEvent, kInputTags>;

bool read_tag(Reader& r, size_t& idx) { return Tags::read_name(r, idx); }

// Every alternative is a record, read from the members kept beside the tag.
bool read_variant(const Value& rest, size_t idx, InputEvent& out, DecodeError& e) {
  return Tags::emplace(
      idx, out,
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        return messages::read_record(rest, v, e, messages::Record<T>::expecting, true);
      },
      [] { return true; });
}

// Reads the whole event: the tag at once, everything else kept in order for the variant.
bool read_tagged(Reader& r, size_t& idx, Value& rest) {
  int c = r.skip_ws();
  if (c < 0) return r.fail_peek(messages::err::kEofValue);
  bool is_seq = c == '[';
  if (!is_seq && c != '{') return r.invalid_type(kInputEvent);
  if (!r.enter()) return false;
  r.eat();
  bool ok = true;
  bool tagged = false;
  if (is_seq) {
    SeqState s;
    Array elems;
    bool has = false;
    ok = r.seq_next(s, has);
    if (ok && !has) ok = r.fail_data(messages::missing_field_text("type"));
    if (ok) ok = read_tag(r, idx);
    while (ok) {
      if (!(ok = r.seq_next(s, has)) || !has) break;
      elems.emplace_back();
      ok = r.read_value(elems.back(), false);
    }
    rest = Value(std::move(elems));
  } else {
    MapState s;
    Members members;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!(ok = r.map_next_key(s, has, key)) || !has) break;
      if (key == "type") {
        if (tagged) {
          ok = r.fail_data(messages::duplicate_field_text("type"));
          break;
        }
        tagged = true;
        if (!(ok = r.map_colon() && read_tag(r, idx))) break;
        continue;
      }
      members.emplace_back(std::string(key), Value());
      if (!(ok = r.map_colon() && r.read_value(members.back().second, false))) break;
    }
    if (ok && !tagged) ok = r.fail_data(messages::missing_field_text("type"));
    rest = Value(std::move(members));
  }
  r.leave();
  if (!r.finish_container(ok, is_seq)) return r.fix_position();
  return true;
}

}  // namespace

namespace {

messages::Decoded<InputEvent> read_for_host_service(std::string_view text) {
  Reader r(text);
  size_t idx = 0;
  Value rest;
  if (!read_tagged(r, idx, rest)) return r.take_error();
  // The variant's own fields are read from the kept members; their errors carry no position
  // and come before any complaint about what follows the event.
  InputEvent out;
  DecodeError e;
  if (!read_variant(rest, idx, out, e)) return e;
  if (!r.end()) return r.take_error();
  return out;
}

std::string_view kind_words(messages::MemberKind kind) {
  switch (kind) {
    case messages::MemberKind::integer: return "an integer";
    case messages::MemberKind::boolean: return "a bool";
    case messages::MemberKind::text: return "a string";
    default: return "of its type";
  }
}

DecodeError in_app_error(std::string text) { return DecodeError{std::move(text), 0, 0}; }

template <class Local>
messages::Decoded<local_input::Event> read_local(const Value& message) {
  Local event;
  if (auto mistyped = messages::read_record_leniently(message, event, messages::OnMistyped::Stop))
    return in_app_error("field \"" + std::string(mistyped->key) + "\" is not " +
                        std::string(kind_words(mistyped->kind)));
  return local_input::Event(std::move(event));
}

messages::Decoded<local_input::Event> read_for_in_app_host(std::string_view text) {
  auto decoded = messages::parse_json_value(text);
  if (!decoded.ok()) return decoded.error();
  if (!decoded->is_object()) return in_app_error("input message is not a JSON object");
  std::string type;
  if (const Value* t = decoded->find("type"); t && !t->is_null()) {
    if (!t->is_string()) return in_app_error("field \"type\" is not a string");
    type = t->as_string();
  }
  // The host service's tags; the ones the in-app host has no use for are no event to it.
  const int tag = Tags::find(type);
  const auto is = [&](std::string_view name) { return tag >= 0 && kInputTags[static_cast<size_t>(tag)] == name; };
  if (is("mouse")) return read_local<local_input::Mouse>(*decoded);
  if (is("key")) return read_local<local_input::Key>(*decoded);
  if (is("text")) return read_local<local_input::Text>(*decoded);
  if (is("scroll")) return read_local<local_input::Scroll>(*decoded);
  return local_input::Event(std::monostate{});
}

}  // namespace

template <>
messages::Decoded<InputEvent> decode_input_event<InputRules::HostService>(std::string_view text) {
  return read_for_host_service(text);
}

template <>
messages::Decoded<local_input::Event> decode_input_event<InputRules::InAppHost>(std::string_view text) {
  return read_for_in_app_host(text);
}

namespace {

template <class M>
void write_member(messages::Writer& w, std::string_view key, const M& v) {
  w.key(key);
  messages::Codec<M>::write(w, v);
}

// A viewer names the button before the position; a positioned move or button gives the size of
// the screen the position is in, null while it is unknown.
void write_mouse(messages::Writer& w, const input::Mouse& m) {
  write_member(w, "action", m.action);
  if (m.button) write_member(w, "button", m.button);
  if (m.x) write_member(w, "x", m.x);
  if (m.y) write_member(w, "y", m.y);
  const bool positioned = m.x && m.action != "move_relative";
  if (positioned || m.screen_width) write_member(w, "screenWidth", m.screen_width);
  if (positioned || m.screen_height) write_member(w, "screenHeight", m.screen_height);
}

// A viewer's key event also carries "keyCode" and "modifiers", both 0; the host skips them.
void write_key_event(messages::Writer& w, const input::Key& k) {
  write_member(w, "keyCode", 0);
  messages::write_record_members(w, k);
  write_member(w, "modifiers", 0);
}

}  // namespace

std::string encode_input_event(const InputEvent& event) {
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  Tags::visit(
      event,
      [&](std::string_view name, const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        w.key("type");
        w.string(name);
        if constexpr (std::is_same_v<T, input::Mouse>)
          write_mouse(w, alt);
        else if constexpr (std::is_same_v<T, input::Key>)
          write_key_event(w, alt);
        else
          messages::write_record_members(w, alt);
      },
      [&](std::string_view name) {
        w.key("type");
        w.string(name);
      });
  w.end_object();
  return out;
}

base::Result<size_t> match_input_tag(std::string_view tag) { return Tags::match(tag); }

int32_t wheel_units(int64_t hundredths) {
  // |hundredths| <= 2^63 / 120 is far beyond any i32 input; saturate before multiplying anyway.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 120;
  int64_t h = std::clamp<int64_t>(hundredths, -kLimit, kLimit);
  int64_t units = h * 120 / 100;
  return static_cast<int32_t>(
      std::clamp<int64_t>(units, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

Value FileListEntry::to_json() const {
  Value v = Value::object();
  v.set("name", name);
  v.set("path", path);
  v.set("is_directory", is_directory);
  v.set("size", size);
  v.set("modified_time", modified_time ? Value(*modified_time) : Value());
  return v;
}

Value FileListEntry::to_json_list(const std::vector<FileListEntry>& entries) {
  messages::Array a;
  a.reserve(entries.size());
  for (const FileListEntry& e : entries) a.push_back(e.to_json());
  return Value(std::move(a));
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::string format_modified_time(int64_t unix_seconds, uint32_t nanos) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[96];
  int n;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
  }
  n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "-%02u-%02uT%02u:%02u:%02u", month, day,
                     static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                     static_cast<unsigned>(secs % 60));
  nanos %= 1000000000u;
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03u", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06u", nanos / 1000);
    } else {
      n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%09u", nanos);
    }
  }
  std::string out(buf, static_cast<size_t>(n));
  out += "+00:00";
  return out;
}

}  // namespace streaming
