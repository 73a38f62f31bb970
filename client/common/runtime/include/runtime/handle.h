#pragma once
// The handle every channel end is built on: a reference to the channel's shared state (a
// struct with a `mu` mutex) that counts itself in on copy and out on drop, under that mutex.
//
// A Role says what joining and leaving mean for one kind of end:
//   static constexpr bool copyable;   // copies are more ends of the same kind
//   static void attach(S&);           // a copy joined (copyable roles only)
//   static X detach(S&);              // the end left; X is void, or values taken out of the
//                                     // state, destroyed after the mutex is released
// Moving hands the reference over without counting; a moved-from handle is empty.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace runtime::detail {

// An end counted in `Count`; the last one to leave wakes `Wake` (when given).
template <auto Count, auto Wake = nullptr, bool Copyable = true>
struct Counted {
  static constexpr bool copyable = Copyable;
  template <class S>
  static void attach(S& s) {
    ++(s.*Count);
  }
  template <class S>
  static void detach(S& s) {
    if (--(s.*Count) == 0) {
      if constexpr (Wake != nullptr) (s.*Wake).notify_all();
    }
  }
};

// The one end of its kind: leaving sets `Gone` and wakes `Wake`.
template <auto Gone, auto Wake>
struct Single {
  static constexpr bool copyable = false;
  template <class S>
  static void detach(S& s) {
    s.*Gone = true;
    (s.*Wake).notify_all();
  }
};

template <class S, class Role>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<S> s) : state_(std::move(s)) {}
  Handle(const Handle& o) requires Role::copyable : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      Role::attach(*state_);
    }
  }
  Handle(Handle&&) noexcept = default;
  Handle& operator=(const Handle& o) requires Role::copyable {
    if (this != &o) *this = Handle(o);
    return *this;
  }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Handle() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

 protected:
  // Leaves the channel; the handle is empty afterwards.
  void reset() noexcept {
    if (!state_) return;
    if constexpr (std::is_void_v<decltype(Role::detach(*state_))>) {
      {
        std::lock_guard lock(state_->mu);
        Role::detach(*state_);
      }
      state_.reset();
    } else {
      auto dropped = [&] {
        std::lock_guard lock(state_->mu);
        return Role::detach(*state_);
      }();
      state_.reset();
    }
  }

  std::shared_ptr<S> state_;
};

}  // namespace runtime::detail
