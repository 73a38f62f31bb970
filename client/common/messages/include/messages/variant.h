#pragma once
// A std::variant of records and unit structs together with its wire names, in alternative
// order: name lookup, the unknown-variant text, and reading or writing the alternative chosen
// at run time. Each message family builds its own envelope (adjacent tag, external tag,
// internal tag) on top.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"
#include "messages/reader.h"
#include "messages/record.h"

namespace messages {

template <class V, const auto& Names>
struct VariantCodec {
  static constexpr size_t kCount = std::variant_size_v<V>;
  static_assert(Names.size() == kCount, "one name per alternative");

  template <size_t I>
  using Alt = std::variant_alternative_t<I, V>;

  // Whether alternative idx is a record; the others are unit structs.
  static bool has_fields(size_t idx) {
    static constexpr auto kHasFields = field_flags(std::make_index_sequence<kCount>{});
    return kHasFields[idx];
  }

  static std::string_view name(const V& v) { return Names[v.index()]; }

  // -1 when no alternative has the name.
  static int find(std::string_view name) {
    for (size_t i = 0; i < kCount; ++i) {
      if (Names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }

  // "unknown variant `x`, expected one of ..." with every name.
  static std::string unknown(std::string_view name) { return unknown_variant_text(name, Names); }

  static base::Result<size_t> match(std::string_view name) {
    int i = find(name);
    if (i < 0) return base::Err(unknown(name));
    return static_cast<size_t>(i);
  }

  // A name given as a JSON string; an unknown one fails where the string ends.
  static bool read_name(Reader& r, size_t& idx) { return read_variant_name(r, idx, &find, &unknown); }

  // {"Name": value}, the caller having peeked its '{': one key, an alternative's name, whose
  // value body() reads once idx names it.
  template <class Body>
  static bool read_name_map(Reader& r, size_t& idx, Body&& body) {
    if (!r.enter()) return false;
    r.eat();
    if (!read_name(r, idx) || !r.map_colon() || !body()) return false;
    r.leave();
    int c = r.skip_ws();
    if (c == '}') {
      r.eat();
      return true;
    }
    return r.fail(c < 0 ? err::kEofObject : err::kExpectedValue);
  }

  // Makes out alternative idx, then fills it: record(alt&) for a record, unit() for a unit
  // struct. Returns what they return.
  template <class OnRecord, class OnUnit>
  static bool emplace(size_t idx, V& out, OnRecord&& record, OnUnit&& unit) {
    return dispatch(idx, [&]<size_t I>(std::integral_constant<size_t, I>) -> bool {
      auto& alt = out.template emplace<I>();
      if constexpr (IsRecord<Alt<I>>::value) {
        return record(alt);
      } else {
        return unit();
      }
    });
  }

  // record(name, alt) for a record, unit(name) for a unit struct.
  template <class OnRecord, class OnUnit>
  static void visit(const V& v, OnRecord&& record, OnUnit&& unit) {
    dispatch(v.index(), [&]<size_t I>(std::integral_constant<size_t, I>) {
      if constexpr (IsRecord<Alt<I>>::value) {
        record(Names[I], std::get<I>(v));
      } else {
        unit(Names[I]);
      }
    });
  }

 private:
  template <size_t... I>
  static constexpr std::array<bool, kCount> field_flags(std::index_sequence<I...>) {
    return {IsRecord<Alt<I>>::value...};
  }

  // f(integral_constant<I>) for I == idx, through a table of one call per alternative.
  template <class F>
  static decltype(auto) dispatch(size_t idx, F&& f) {
    return dispatch_table(f, std::make_index_sequence<kCount>{})[idx](f);
  }
  template <class F, size_t... I>
  static const auto& dispatch_table(F&, std::index_sequence<I...>) {
    using R = decltype(std::declval<F&>()(std::integral_constant<size_t, 0>{}));
    static constexpr std::array<R (*)(F&), kCount> table = {
        +[](F& f) -> R { return f(std::integral_constant<size_t, I>{}); }...};
    return table;
  }
};

}  // namespace messages
