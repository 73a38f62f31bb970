#pragma once
// Where the stack delivers its events. Every callback of this library runs through an Executor,
// never on a GStreamer thread, so callers keep their own threading model (an Asio io_context, a
// Qt event loop through a small adapter, or a plain worker thread in tests).

#include <functional>
#include <memory>
#include <utility>

namespace rtc {

class Executor {
 public:
  using Task = std::function<void()>;
  using PostFn = std::function<void(Task)>;

  Executor() = default;
  explicit Executor(PostFn post) : post_(std::make_shared<PostFn>(std::move(post))) {}

  // Runs the task later on the executor; never runs it inline.
  void post(Task t) const {
    if (post_ && *post_) (*post_)(std::move(t));
  }
  explicit operator bool() const { return post_ && *post_; }

 private:
  std::shared_ptr<PostFn> post_;
};

// A single thread that runs posted tasks in order; for tests and tools without their own loop.
class ThreadExecutor {
 public:
  ThreadExecutor();
  ~ThreadExecutor();
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;
  Executor executor() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rtc
