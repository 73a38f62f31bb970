#pragma once
// Typed records over the reader and writer. A record type declares its field table once
//
//   template <> struct messages::Record<Foo> {
//     static constexpr std::string_view expecting = "struct Foo";
//     static constexpr bool array_form = true;
//     static constexpr auto fields = std::make_tuple(
//         messages::field("name", &Foo::name),
//         messages::field("port", &Foo::port, messages::ReadRule::Default));
//   };
//
// and is then read from the token stream (object form in any key order, or the array form),
// from a buffered value, and written in table order. Values of other kinds go through Codec<T>.
// std::optional members are optional on read (missing or null read as absent).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages/reader.h"
#include "messages/value.h"
#include "messages/writer.h"

namespace messages {

// Presence on read of a non-optional member: required, or keeps the value the record's
// default constructor gave it when the key is missing (null is still refused).
enum class ReadRule { Required, Default };
// Presence on write.
enum class WriteRule { Always, OmitAbsent, NullAbsent, OmitEmpty };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  ReadRule read;
  WriteRule write;
  // A credential: a read error shows the mask in place of the received value.
  bool secret = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, ReadRule read = ReadRule::Required,
                            WriteRule write = WriteRule::Always) {
  return Field<T, M>{key, member, read, write};
}

template <class T, class M>
constexpr Field<T, M> secret(Field<T, M> f) {
  f.secret = true;
  return f;
}

template <class T>
struct Record;  // specialised per record type

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct Codec;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// ---- codecs of the value kinds

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static bool read(const Value& v, std::string& out, DecodeError& e) { return buffered::read_string(v, out, e); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static bool read(const Value& v, bool& out, DecodeError& e) { return buffered::read_bool(v, out, e); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class Int>
struct Codec<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  static bool read(Reader& r, Int& out) { return r.read_int(out); }
  static bool read(const Value& v, Int& out, DecodeError& e) { return buffered::read_int(v, out, e); }
  static void write(Writer& w, Int v) {
    if constexpr (std::is_signed_v<Int>)
      w.i64(v);
    else
      w.u64(v);
  }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& out) { return r.read_f32(out); }
  static bool read(const Value& v, float& out, DecodeError& e) { return buffered::read_f32(v, out, e); }
  static void write(Writer& w, float v) { w.f64(static_cast<double>(v)); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static bool read(const Value& v, double& out, DecodeError& e) { return buffered::read_f64(v, out, e); }
  static void write(Writer& w, double v) { w.f64(v); }
};

// A generic value inside a record: objects keyed in byte order.
Value sorted_copy(const Value& v);
template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out, true); }
  static bool read(const Value& v, Value& out, DecodeError&) {
    out = sorted_copy(v);
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(Reader& r, std::optional<X>& out) {
    bool was_null = false;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<X>::read(r, *out);
  }
  static bool read(const Value& v, std::optional<X>& out, DecodeError& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<X>::read(v, *out, e);
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v)
      Codec<X>::write(w, *v);
    else
      w.null();
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static bool read(Reader& r, std::vector<X>& out) {
    out.clear();
    return r.read_seq("a sequence", [&](Reader& rr) {
      out.emplace_back();
      return Codec<X>::read(rr, out.back());
    });
  }
  static bool read(const Value& v, std::vector<X>& out, DecodeError& e) {
    if (!v.is_array()) return buffered::fail(e, invalid_type_text(describe(v), "a sequence"));
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& el : v.as_array()) {
      out.emplace_back();
      if (!Codec<X>::read(el, out.back(), e)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const X& x : v) Codec<X>::write(w, x);
    w.end_array();
  }
  static bool empty(const std::vector<X>& v) { return v.empty(); }
};

template <class Y>
struct Codec<std::map<std::string, Y>> {
  static bool read(Reader& r, std::map<std::string, Y>& out) {
    out.clear();
    return r.read_map("a map", [&](Reader& rr, std::string_view key) {
      Y y{};
      if (!Codec<Y>::read(rr, y)) return false;
      out.insert_or_assign(std::string(key), std::move(y));
      return true;
    });
  }
  static bool read(const Value& v, std::map<std::string, Y>& out, DecodeError& e) {
    if (!v.is_object()) return buffered::fail(e, invalid_type_text(describe(v), "a map"));
    out.clear();
    for (const auto& [k, el] : v.as_object()) {
      Y y{};
      if (!Codec<Y>::read(el, y, e)) return false;
      out.insert_or_assign(k, std::move(y));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, Y>& v) {
    w.begin_object();
    for (const auto& [k, y] : v) {
      w.key(k);
      Codec<Y>::write(w, y);
    }
    w.end_object();
  }
  static bool empty(const std::map<std::string, Y>& v) { return v.empty(); }
};

// ---- records

namespace detail {

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
}

template <class T, size_t... I>
int find_field(std::string_view key, std::index_sequence<I...>) {
  int idx = -1;
  ((idx < 0 && key == std::get<I>(Record<T>::fields).key ? (idx = static_cast<int>(I)) : 0), ...);
  return idx;
}

template <class T, size_t I>
using MemberOf = std::remove_reference_t<decltype(std::declval<T&>().*(std::get<I>(Record<T>::fields).member))>;

// Reads field I of out from src (a Reader or a buffered value).
template <class T, size_t I, class Src, class... Extra>
bool read_field(Src& src, T& out, Extra&... extra) {
  constexpr auto f = std::get<I>(Record<T>::fields);
  return Codec<MemberOf<T, I>>::read(src, out.*(f.member), extra...);
}

template <class T, class Src, class... Extra, size_t... I>
bool read_field_at(int idx, Src& src, T& out, std::index_sequence<I...>, Extra&... extra) {
  bool ok = true;
  ((idx == static_cast<int>(I) ? (ok = read_field<T, I>(src, out, extra...), 0) : 0), ...);
  return ok;
}

template <class T, size_t... I>
bool is_secret_at(int idx, std::index_sequence<I...>) {
  bool secret = false;
  ((idx == static_cast<int>(I) ? (secret = std::get<I>(Record<T>::fields).secret, 0) : 0), ...);
  return secret;
}

// The first key missing from seen that the record needs; nullptr when none.
template <class T, size_t... I>
const std::string_view* first_missing(const bool* seen, T& out, std::index_sequence<I...>) {
  const std::string_view* missing = nullptr;
  (([&] {
     constexpr auto& f = std::get<I>(Record<T>::fields);
     if (missing || seen[I]) return;
     if constexpr (is_optional_v<MemberOf<T, I>>) {
       if (f.read == ReadRule::Required) (out.*(f.member)).reset();
     } else {
       if (f.read == ReadRule::Required) missing = &f.key;
     }
   }()),
   ...);
  return missing;
}

// A field the array form does not reach: its default, or the length error's index.
template <class T, size_t I>
bool defaults(T&) {
  constexpr auto& f = std::get<I>(Record<T>::fields);
  return f.read == ReadRule::Default;
}

}  // namespace detail

namespace detail {

template <class T, size_t... I>
bool visit_map(Reader& r, MapState& s, T& out, std::index_sequence<I...> seq) {
  constexpr size_t N = sizeof...(I);
  bool seen[N > 0 ? N : 1] = {};
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.map_next_key(s, has, key)) return false;
    if (!has) break;
    int idx = find_field<T>(key, seq);
    if (idx < 0) {
      if (!r.map_colon() || !r.ignore_value()) return false;
      continue;
    }
    if (seen[idx]) return r.fail_data(duplicate_field_text(key));
    seen[idx] = true;
    if (!r.map_colon()) return false;
    if (!read_field_at(idx, r, out, seq)) {
      if (is_secret_at<T>(idx, seq)) r.mask_error();
      return false;
    }
  }
  if (const std::string_view* missing = first_missing(seen, out, seq)) return r.fail_data(missing_field_text(*missing));
  return true;
}

// One element of the array form; once the array has ended, fields take their defaults.
template <class T, size_t I>
bool visit_seq_element(Reader& r, SeqState& s, T& out, bool& ended, std::string_view expecting) {
  if (!ended) {
    bool has = false;
    if (!r.seq_next(s, has)) return false;
    ended = !has;
  }
  if (!ended) {
    if (read_field<T, I>(r, out)) return true;
    if (std::get<I>(Record<T>::fields).secret) r.mask_error();
    return false;
  }
  if (defaults<T, I>(out)) return true;
  return r.fail_data(invalid_length_text(I, with_elements(expecting, field_count<T>())));
}

template <class T, size_t... I>
bool visit_seq(Reader& r, SeqState& s, T& out, std::string_view expecting, std::index_sequence<I...>) {
  bool ended = false;
  return (visit_seq_element<T, I>(r, s, out, ended, expecting) && ...);
}

template <class T, size_t... I>
bool visit_buffered_map(const Members& members, T& out, DecodeError& e, std::index_sequence<I...> seq) {
  constexpr size_t N = sizeof...(I);
  bool seen[N > 0 ? N : 1] = {};
  for (const auto& [key, el] : members) {
    int idx = find_field<T>(key, seq);
    if (idx < 0) continue;
    if (seen[idx]) return buffered::fail(e, duplicate_field_text(key));
    seen[idx] = true;
    if (!read_field_at(idx, el, out, seq, e)) {
      if (is_secret_at<T>(idx, seq)) e.text = masked_error_text(e.text);
      return false;
    }
  }
  if (const std::string_view* missing = first_missing(seen, out, seq))
    return buffered::fail(e, missing_field_text(*missing));
  return true;
}

template <class T, size_t I>
bool visit_buffered_element(const Array& a, T& out, DecodeError& e, size_t& taken, std::string_view expecting) {
  if (I < a.size()) {
    ++taken;
    if (read_field<T, I>(a[I], out, e)) return true;
    if (std::get<I>(Record<T>::fields).secret) e.text = masked_error_text(e.text);
    return false;
  }
  if (defaults<T, I>(out)) return true;
  return buffered::fail(e, invalid_length_text(I, with_elements(expecting, field_count<T>())));
}

template <class T, size_t... I>
bool visit_buffered_seq(const Array& a, T& out, DecodeError& e, std::string_view expecting, bool count_surplus,
                        std::index_sequence<I...>) {
  size_t taken = 0;
  if (!(visit_buffered_element<T, I>(a, out, e, taken, expecting) && ...)) return false;
  if (a.size() > taken) {
    // Read as text, a surplus element is a trailing character; only a wholly buffered message
    // reports the lengths.
    if (!count_surplus) return buffered::fail(e, std::string(err::kTrailingCharacters));
    return buffered::fail(
        e, invalid_length_text(
               a.size(), std::to_string(taken) + (taken == 1 ? " element in sequence" : " elements in sequence")));
  }
  return true;
}

}  // namespace detail

// Reads a record from the token stream, the object form or (when the record has one) the array
// form. expecting overrides the record's own text.
template <class T>
bool read_record(Reader& r, T& out, std::string_view expecting = Record<T>::expecting) {
  using Seq = std::make_index_sequence<detail::field_count<T>()>;
  return r.read_struct(
      expecting, Record<T>::array_form, [&](Reader& rr, MapState& s) { return detail::visit_map(rr, s, out, Seq{}); },
      [&](Reader& rr, SeqState& s) { return detail::visit_seq(rr, s, out, expecting, Seq{}); });
}

// Reads a record from a buffered value; errors carry no position. A surplus element of the array
// form fails with "trailing characters", as when read from text, unless count_surplus asks for
// "invalid length <m>, expected <n> elements in sequence".
template <class T>
bool read_record(const Value& v, T& out, DecodeError& e, std::string_view expecting = Record<T>::expecting,
                 bool count_surplus = false) {
  using Seq = std::make_index_sequence<detail::field_count<T>()>;
  if (v.is_object()) return detail::visit_buffered_map(v.as_object(), out, e, Seq{});
  if (v.is_array() && Record<T>::array_form) {
    return detail::visit_buffered_seq(v.as_array(), out, e, expecting, count_surplus, Seq{});
  }
  return buffered::fail(e, invalid_type_text(describe(v), expecting));
}

// The JSON kind a member is read as, for readers that name it in texts of their own.
enum class MemberKind { integer, number, boolean, text, list, map, value };

// A codec of a reader's own kind of member names its kind as `kind`.
template <class M>
constexpr MemberKind member_kind() {
  if constexpr (requires { Codec<M>::kind; }) {
    return Codec<M>::kind;
  } else if constexpr (is_optional_v<M>) {
    return member_kind<typename M::value_type>();
  } else if constexpr (std::is_same_v<M, bool>) {
    return MemberKind::boolean;
  } else if constexpr (std::is_integral_v<M>) {
    return MemberKind::integer;
  } else if constexpr (std::is_floating_point_v<M>) {
    return MemberKind::number;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return MemberKind::text;
  } else if constexpr (requires { typename M::key_type; }) {
    return MemberKind::map;
  } else if constexpr (requires { typename M::value_type; }) {
    return MemberKind::list;
  } else {
    return MemberKind::value;
  }
}

// A member that is there but of another kind (a number out of the member's range included).
struct Mistyped {
  std::string_view key;
  MemberKind kind;
};

// How a lenient reading takes a member of another kind: as if it were not sent, or as the end
// of the reading.
enum class OnMistyped { Skip, Stop };

// Reads a record's members from a buffered value by the lenient rule some readers keep: a member
// that is absent or null keeps the value out had; so does one of another kind, which, with
// OnMistyped::Stop, ends the reading and is returned. Of a repeated key the last counts; a value
// that is not an object sets nothing.
template <class T>
std::optional<Mistyped> read_record_leniently(const Value& v, T& out, OnMistyped on_mistyped) {
  std::optional<Mistyped> mistyped;
  if (!v.is_object()) return mistyped;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (mistyped) return;
           const Value* el = v.find(f.key);
           if (!el || el->is_null()) return;
           using M = std::decay_t<decltype(out.*(f.member))>;
           M read{};
           DecodeError ignored;
           if (Codec<M>::read(*el, read, ignored)) {
             out.*(f.member) = std::move(read);
           } else if (on_mistyped == OnMistyped::Stop) {
             mistyped = Mistyped{f.key, member_kind<M>()};
           }
         }()),
         ...);
      },
      Record<T>::fields);
  return mistyped;
}

// Writes a record's members in table order, by each key's presence rule, into an object the
// caller has begun (a tagged variant writes its tag first).
template <class T>
void write_record_members(Writer& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& m = v.*(f.member);
           using M = std::decay_t<decltype(m)>;
           if constexpr (is_optional_v<M>) {
             if (f.write == WriteRule::OmitAbsent && !m) return;
           }
           if constexpr (requires { Codec<M>::empty(m); }) {
             if (f.write == WriteRule::OmitEmpty && Codec<M>::empty(m)) return;
           }
           w.key(f.key);
           Codec<M>::write(w, m);
         }()),
         ...);
      },
      Record<T>::fields);
}

// Writes a record as an object in table order, by each key's presence rule.
template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_record_members(w, v);
  w.end_object();
}

template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
  static bool read(Reader& r, T& out) { return read_record(r, out); }
  static bool read(const Value& v, T& out, DecodeError& e) { return read_record(v, out, e); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};

// Whole documents.
template <class T>
Decoded<T> decode(std::string_view input) {
  Reader r(input);
  T out{};
  if (!Codec<T>::read(r, out) || !r.end()) return r.take_error();
  return out;
}

template <class T>
std::string encode(const T& v, Writer::Style style = Writer::Style::Compact) {
  std::string s;
  Writer w(s, style);
  Codec<T>::write(w, v);
  return s;
}

}  // namespace messages

// The head of the field table of `Ns::Type`, an alternative of the enum `Family` (a string
// literal), read as a map or, with `ArrayForm`, also as an array. The fields follow, then
// VELMORA_RECORD_END:
//
//   VELMORA_RECORD(ipc::cmd, "Command", Key, true) field("scan_code", &T::scan_code) VELMORA_RECORD_END
//
// Used inside namespace messages.
#define VELMORA_RECORD(Ns, Family, Type, ArrayForm)                                    \
  template <>                                                                          \
  struct Record<Ns::Type> {                                                            \
    using T = Ns::Type;                                                                \
    static constexpr std::string_view expecting = "struct variant " Family "::" #Type; \
    static constexpr bool array_form = ArrayForm;                                      \
    static constexpr auto fields = std::make_tuple(
#define VELMORA_RECORD_END \
  );                       \
  }                        \
  ;
