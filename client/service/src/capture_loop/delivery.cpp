// What leaves the loop: counters, the measured rates, the cursor shape's hand-over.

#include "capture_loop/loop.h"

namespace capture_loop {

using namespace std::chrono_literals;

void Delivery::start(TimePoint t) { window_start_ = stats_timer_ = t; }

void Delivery::submitted(std::uint64_t before, std::uint64_t after) {
  window_submitted_ += after - std::min(before, after);
}

void Delivery::encoded(TimePoint t) {
  ++window_encoded_;
  const double window = std::chrono::duration<double>(t - window_start_).count();
  if (window < 1.0) return;
  capture_rate = static_cast<double>(window_submitted_) / window;
  encode_rate = static_cast<double>(window_encoded_) / window;
  window_submitted_ = window_encoded_ = 0;
  window_start_ = t;
}

std::optional<std::vector<std::uint8_t>> Delivery::take_shape(gpu_pipeline::CursorState& cursor) {
  if (!cursor.shape_changed) return std::nullopt;
  cursor.shape_changed = false;
  return cursor.shape;
}

void Delivery::put_shape_back(gpu_pipeline::CursorState& cursor, bool taken) {
  if (taken && !cursor.shape.empty()) cursor.shape_changed = true;
}

bool Delivery::stats_due(TimePoint t) {
  if (t - stats_timer_ < 30s) return false;
  stats_timer_ = t;
  return true;
}

}  // namespace capture_loop
