#include "platform/allocator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 1920 * 1080 * 3 / 2;  // one 1080p NV12 picture
constexpr int kSessions = 8;

// Keeps the compiler from leaving out a buffer that is written and freed unread.
void touched(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The host's sessions run their frame work on threads that outlive them (a pool's, a stack's),
// each holding an arena of its own: session s works on thread s, which then parks until the end.
// Each converts into two frame buffers at a time and frees them; one small block taken beside
// the last ones (a log line, a table entry) outlives the session.
class Sessions {
 public:
  ~Sessions() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      ending_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    for (void* p : kept_) std::free(p);
  }

  void run_one() {
    bool done = false;
    threads_.emplace_back([this, &done] {
      void* survivor = nullptr;
      for (int frame = 0; frame < 6; ++frame) {
        auto* a = static_cast<char*>(std::malloc(kFrameBytes));
        auto* b = static_cast<char*>(std::malloc(kFrameBytes));
        std::memset(a, frame, kFrameBytes);
        std::memset(b, frame, kFrameBytes);
        touched(a);
        touched(b);
        if (frame == 5) {
          survivor = std::malloc(512);
          std::memset(survivor, 1, 512);
        }
        std::free(a);
        std::free(b);
      }
      std::unique_lock<std::mutex> g(mutex_);
      kept_.push_back(survivor);
      done = true;
      cv_.notify_all();
      cv_.wait(g, [this] { return ending_; });
    });
    std::unique_lock<std::mutex> g(mutex_);
    cv_.wait(g, [&done] { return done; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
  std::vector<void*> kept_;
};

// Runs kSessions sessions in a child of its own (the bounds are process-wide) and returns how
// many MB the resident set grew from the end of the first session to the end of the last.
long growth_mb(bool bounded, bool trim) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (bounded) platform::bound_allocator();
    Sessions sessions;
    std::size_t first = 0;
    for (int s = 0; s < kSessions; ++s) {
      sessions.run_one();
      if (trim) platform::release_free_memory();
      if (s == 0) first = platform::resident_bytes();
    }
    const long grown = (static_cast<long>(platform::resident_bytes()) - static_cast<long>(first)) / (1024 * 1024);
    (void)!::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown = -1;
  if (::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return grown;
}

TEST(Allocator, FrameBuffersOfEndedSessionsGoBack) {
  struct Case {
    bool bounded, trimmed;
    long most_mb;
  };
  // Unbounded and untrimmed, each session leaves its frame buffers in its thread's arena: the
  // fault this fixture must show (about 6 MB a session), or it shows nothing.
  const long unbounded = growth_mb(false, false);
  EXPECT_GT(unbounded, 20) << "the fault no longer shows in this fixture";
  for (const Case c : {Case{true, false, 4}, Case{false, true, 4}, Case{true, true, 4}}) {
    const long grown = growth_mb(c.bounded, c.trimmed);
    EXPECT_GE(grown, 0) << "bounded " << c.bounded << ", trimmed " << c.trimmed;
    EXPECT_LE(grown, c.most_mb) << "bounded " << c.bounded << ", trimmed " << c.trimmed;
  }
}

}  // namespace
