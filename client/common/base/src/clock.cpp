#include "base/clock.h"

#include <map>
#include <mutex>

namespace base {
namespace {

struct State {
  std::mutex mu;
  bool paused = false;
  // While paused: the frozen instants. While running: offsets added to the real clocks.
  std::chrono::steady_clock::time_point frozen_steady{};
  std::chrono::system_clock::time_point frozen_system{};
  std::chrono::steady_clock::duration steady_offset{};
  std::chrono::system_clock::duration system_offset{};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> listeners;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

SteadyClock::time_point SteadyClock::now() noexcept {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto t = s.paused ? s.frozen_steady : std::chrono::steady_clock::now() + s.steady_offset;
  return time_point(t.time_since_epoch());
}

std::chrono::system_clock::time_point Clock::system_now() noexcept {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.paused ? s.frozen_system : std::chrono::system_clock::now() + s.system_offset;
}

void Clock::pause() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.paused) return;
  s.frozen_steady = std::chrono::steady_clock::now() + s.steady_offset;
  s.frozen_system = std::chrono::system_clock::now() + s.system_offset;
  s.paused = true;
}

void Clock::resume() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.paused) return;
  s.steady_offset = s.frozen_steady - std::chrono::steady_clock::now();
  s.system_offset = s.frozen_system - std::chrono::system_clock::now();
  s.paused = false;
}

void Clock::advance(std::chrono::nanoseconds d) {
  auto& s = state();
  std::map<std::uint64_t, std::function<void()>> listeners;
  {
    std::lock_guard lock(s.mu);
    if (!s.paused) return;
    s.frozen_steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    s.frozen_system += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    listeners = s.listeners;
  }
  for (auto& [id, f] : listeners) f();
}

void Clock::set_system(std::chrono::system_clock::time_point t) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.paused) s.frozen_system = t;
}

bool Clock::paused() noexcept {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.paused;
}

std::uint64_t Clock::add_advance_listener(std::function<void()> f) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto id = s.next_id++;
  s.listeners.emplace(id, std::move(f));
  return id;
}

void Clock::remove_advance_listener(std::uint64_t id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.listeners.erase(id);
}

}  // namespace base
