#pragma once
// A value or a text error. Operations across module boundaries return this instead of throwing.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// The error half of a result: the text a caller logs or passes on.
struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
  explicit Err(std::string_view t) : text(t) {}
  explicit Err(const char* t) : text(t) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  // An empty result is an error; it exists for containers and Asio completions that need a
  // default value before the real one arrives.
  Result() : v_(std::in_place_index<1>, "no result") {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Err>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.text)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace base

// Propagates an error: VR_TRY(auto x, expr); or VR_TRY_STATUS(expr);
#define VR_CONCAT_INNER(a, b) a##b
#define VR_CONCAT(a, b) VR_CONCAT_INNER(a, b)
#define VR_TRY_STATUS(expr)                                        \
  do {                                                             \
    auto&& vr_try_r_ = (expr);                                     \
    if (!vr_try_r_.ok()) return ::base::Err(vr_try_r_.error());    \
  } while (0)
#define VR_TRY_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return ::base::Err(tmp.error());    \
  decl = std::move(tmp).value()
#define VR_TRY(decl, expr) VR_TRY_IMPL(VR_CONCAT(vr_try_, __LINE__), decl, expr)
