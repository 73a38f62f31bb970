#pragma once
// Whole-process CPU time around a timed loop: every thread's user and system time (encoder
// worker threads, GStreamer streaming threads, run-time workers), not only the caller's.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

inline double rusage_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  const auto tv = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// Started just before the timed loop, finished just after it; reports per unit (frame, sample).
class ProcessCpu {
 public:
  ProcessCpu() : cpu0_(rusage_ms(RUSAGE_SELF)), wall0_(std::chrono::steady_clock::now()) {}

  double cpu_ms() const { return rusage_ms(RUSAGE_SELF) - cpu0_; }
  double wall_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0_).count();
  }

  // Sets wall_<ms|us>_per_<unit> and cpu_<ms|us>_per_<unit>_all_threads counters (per `units`),
  // and the CPU cores kept busy on average.
  void report(benchmark::State& state, double units, const char* unit = "frame", bool micro = false) const {
    const double cpu = cpu_ms(), wall = wall_ms();
    const double n = (units > 0 ? units : 1) / (micro ? 1000.0 : 1.0);
    const std::string scale = micro ? "us" : "ms";
    state.counters["wall_" + scale + "_per_" + unit] = wall / n;
    state.counters["cpu_" + scale + "_per_" + unit + "_all_threads"] = cpu / n;
    state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
  }

 private:
  double cpu0_;
  std::chrono::steady_clock::time_point wall0_;
};

}  // namespace bench
