#pragma once
// A bounded channel with room for one message between two threads: a send waits for room, a
// receive can wait with a limit; either end going away is seen by the other.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora_native {

enum class RecvError { timed_out, closed };

inline const char* recv_error_text(RecvError e) {
  return e == RecvError::timed_out ? "timed out waiting on channel" : "channel is empty and sending half is closed";
}

template <class T>
class Channel {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> slot;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&& o) noexcept {
      close();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Sender() { close(); }
    // False (message dropped) when the receiver is gone.
    bool send(T v) {
      std::unique_lock l(state_->mu);
      state_->cv.wait(l, [&] { return !state_->slot || state_->receiver_gone; });
      if (state_->receiver_gone) return false;
      state_->slot.emplace(std::move(v));
      state_->cv.notify_all();
      return true;
    }
    void close() {
      if (!state_) return;
      std::lock_guard l(state_->mu);
      state_->sender_gone = true;
      state_->cv.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard l(state_->mu);
      state_->receiver_gone = true;
      state_->slot.reset();
      state_->cv.notify_all();
    }
    // Waits without limit; nullopt once the sender is gone and nothing waits.
    std::optional<T> recv() {
      std::unique_lock l(state_->mu);
      state_->cv.wait(l, [&] { return state_->slot || state_->sender_gone; });
      return take(l);
    }
    // The message, or why none came within `limit`.
    std::optional<T> recv_for(std::chrono::milliseconds limit, RecvError& why) {
      std::unique_lock l(state_->mu);
      bool got = state_->cv.wait_for(l, limit, [&] { return state_->slot || state_->sender_gone; });
      auto v = take(l);
      if (!v) why = got ? RecvError::closed : RecvError::timed_out;
      return v;
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
      if (!state_->slot) return std::nullopt;
      std::optional<T> v(std::move(*state_->slot));
      state_->slot.reset();
      state_->cv.notify_all();
      return v;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace velmora_native
