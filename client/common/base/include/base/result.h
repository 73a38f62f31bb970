#pragma once
// A value or an error. Operations across module boundaries return this instead of throwing.
// The error is a text for logs and peers plus a kind that callers branch on, so that no caller
// has to look inside the text.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// What went wrong, as far as some caller acts on it. Anything nobody branches on is `other`.
enum class ErrorKind : std::uint8_t {
  other,
  // From the system (os_code set): ENOENT, EACCES/EPERM, and any other errno.
  not_found,
  access_denied,
  os,
  // A run-time deadline passed before the work finished.
  timed_out,
  // The desktop being captured went away under a running grab; the capture follows it with the
  // fallback grabber.
  desktop_switched,
  // The desktop cannot be duplicated right now (no display, missing extension, lost access).
  access_lost,
  // The work was called off (a cancellation token, a stopping run): not a failure of its own.
  cancelled,
  // The other side cannot take what we offer (a codec the remote did not accept).
  unsupported,
  // A limit of ours refused the work (too many at once).
  limit_reached,
  // What the other side sent arrived whole but could not be read.
  invalid_data,
};

// The error half of a result: the text a caller logs or passes on, and its kind.
struct Err {
  std::string text;
  ErrorKind kind = ErrorKind::other;
  // The errno behind the error, or 0 when it did not come from the system.
  int os_code = 0;

  explicit Err(std::string t) : text(std::move(t)) {}
  explicit Err(std::string_view t) : text(t) {}
  explicit Err(const char* t) : text(t) {}
  Err(ErrorKind k, std::string t) : text(std::move(t)), kind(k) {}
  Err(ErrorKind k, std::string_view t) : text(t), kind(k) {}
  Err(ErrorKind k, const char* t) : text(t), kind(k) {}
};

namespace detail {
// What error() shows: the text of an Err, any other error type as it is.
inline const std::string& error_view(const Err& e) { return e.text; }
template <class E>
const E& error_view(const E& e) {
  return e;
}
}  // namespace detail

// `E` is Err for every operation but decoders, whose error carries where reading stopped. An
// error type other than Err joins the common shape through an ADL `to_err(const E&)`.
template <class T, class E = Err>
class [[nodiscard]] Result {
 public:
  // An empty result is an error; it exists for containers and Asio completions that need a
  // default value before the real one arrives.
  Result() requires std::is_same_v<E, Err> : storage_(std::in_place_index<1>, "no result") {}
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Result(E e) : storage_(std::in_place_index<1>, std::move(e)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, E>,
                                      int> = 0>
  Result(U&& value) : storage_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return storage_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(storage_); }
  const T& value() const& { return std::get<0>(storage_); }
  T&& value() && { return std::get<0>(std::move(storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The text for an Err; the error itself for any other error type.
  decltype(auto) error() const { return detail::error_view(std::get<1>(storage_)); }
  const E& err() const { return std::get<1>(storage_); }
  ErrorKind kind() const requires std::is_same_v<E, Err> { return err().kind; }
  int os_code() const requires std::is_same_v<E, Err> { return err().os_code; }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // The same outcome with the error in the common shape, for callers that only pass it on.
  Result<T> into_result() && {
    if (ok()) return Result<T>(std::move(*this).value());
    if constexpr (std::is_same_v<E, Err>) {
      return err();
    } else {
      return to_err(err());
    }
  }

 private:
  std::variant<T, E> storage_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() : error_(empty()) {}
  Result(E e) : error_(std::move(e)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Empty text (or an empty error) when ok, as callers that log it unconditionally expect.
  decltype(auto) error() const { return detail::error_view(error_); }
  const E& err() const { return error_; }
  ErrorKind kind() const requires std::is_same_v<E, Err> { return error_.kind; }
  int os_code() const requires std::is_same_v<E, Err> { return error_.os_code; }

 private:
  static E empty() {
    if constexpr (std::is_same_v<E, Err>) {
      return Err("");
    } else {
      return E{};
    }
  }
  E error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace base

// Propagates an error with its kind: VR_TRY(auto x, expr); or VR_TRY_STATUS(expr);
#define VR_CONCAT_INNER(a, b) a##b
#define VR_CONCAT(a, b) VR_CONCAT_INNER(a, b)
#define VR_TRY_STATUS(expr)                      \
  do {                                           \
    auto&& vr_try_r_ = (expr);                   \
    if (!vr_try_r_.ok()) return vr_try_r_.err(); \
  } while (0)
#define VR_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                 \
  if (!tmp.ok()) return tmp.err();   \
  decl = std::move(tmp).value()
#define VR_TRY(decl, expr) VR_TRY_IMPL(VR_CONCAT(vr_try_, __LINE__), decl, expr)
