#include "messages/value.h"

#include <algorithm>

namespace messages {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Members& m = as_object();
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Members{};
  Members& m = as_object();
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const auto& e, const std::string& k) { return e.first < k; });
  if (it != m.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  return m.insert(it, {std::move(key), std::move(v)})->second;
}

Value& Value::push(Value v) {
  if (is_null()) v_ = Array{};
  Array& a = as_array();
  a.push_back(std::move(v));
  return a.back();
}

}  // namespace messages

#include "messages/record.h"

namespace messages {

Value sorted_copy(const Value& v) {
  if (v.is_array()) {
    Array a;
    a.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) a.push_back(sorted_copy(e));
    return Value(std::move(a));
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& [k, e] : v.as_object()) out.set(k, sorted_copy(e));
    return out;
  }
  return v;
}

}  // namespace messages
