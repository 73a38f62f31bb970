#pragma once
// A generic JSON value. Integers keep their kind (unsigned, negative) apart from doubles, so
// 1 and 1.0 are different values, as on the wire.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace messages {

class Value;
using Array = std::vector<Value>;
// Members in order. Objects made by parse_json_value and by Value::set hold their keys in byte
// order, each once; a buffered object (read on the way to a typed record) keeps the order and
// the repeats of the text.
using Members = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
  // Non-negative signed integers are stored as unsigned, like the reader does.
  Value(int64_t i) {
    if (i < 0)
      v_ = i;
    else
      v_ = static_cast<uint64_t>(i);
  }
  Value(uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Members m) : v_(std::move(m)) {}

  static Value object() { return Value(Members{}); }
  static Value array() { return Value(Array{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Members& as_object() const { return std::get<Members>(v_); }
  Members& as_object() { return std::get<Members>(v_); }

  // Object lookup (the last member of that key); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  // Sets a member of an object, keeping the keys in byte order; makes null an object.
  Value& set(std::string key, Value v);
  // Appends to an array; makes null an array.
  Value& push(Value v);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Members> v_;
};

}  // namespace messages
