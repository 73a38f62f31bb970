#pragma once
// Helpers for tests that drive peer connections: waiting on callbacks and wiring two of our
// own connections together.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "rtc/peer_connection.h"

namespace rtc::test {

using namespace std::chrono_literals;

template <class T>
T wait_for(std::future<T>& f, std::chrono::milliseconds timeout = 10s) {
  if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Waits until pred() holds, checking whenever notify() is called (or every 20 ms).
class Waiter {
 public:
  void notify() {
    std::lock_guard lk(m_);
    cv_.notify_all();
  }
  bool wait(std::function<bool()> pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(m_);
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (cv_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + 20ms)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= end)
        return pred();
    }
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

inline base::Result<SessionDescription> create_offer(PeerConnection& pc) {
  std::promise<base::Result<SessionDescription>> p;
  auto f = p.get_future();
  pc.create_offer([&](base::Result<SessionDescription> r) { p.set_value(std::move(r)); });
  return wait_for(f);
}
inline base::Result<SessionDescription> create_answer(PeerConnection& pc) {
  std::promise<base::Result<SessionDescription>> p;
  auto f = p.get_future();
  pc.create_answer([&](base::Result<SessionDescription> r) { p.set_value(std::move(r)); });
  return wait_for(f);
}
inline base::Status set_local(PeerConnection& pc, SessionDescription d) {
  std::promise<base::Status> p;
  auto f = p.get_future();
  pc.set_local_description(std::move(d), [&](base::Status s) { p.set_value(std::move(s)); });
  return wait_for(f);
}
inline base::Status set_remote(PeerConnection& pc, SessionDescription d) {
  std::promise<base::Status> p;
  auto f = p.get_future();
  pc.set_remote_description(std::move(d), [&](base::Status s) { p.set_value(std::move(s)); });
  return wait_for(f);
}
inline StatsReport stats(PeerConnection& pc) {
  std::promise<StatsReport> p;
  auto f = p.get_future();
  pc.get_stats([&](StatsReport r) { p.set_value(std::move(r)); });
  return wait_for(f);
}

}  // namespace rtc::test
