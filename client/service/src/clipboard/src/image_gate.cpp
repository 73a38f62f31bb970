#include "clipboard/image_gate.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/excerpt.h"

namespace clipboard {

ViewerImageGate::Turn::Turn(ViewerImageGate* gate, std::string viewer, std::uint64_t bytes)
    : gate_(gate), viewer_(std::move(viewer)), bytes_(bytes) {}

ViewerImageGate::Turn::Turn(Turn&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)),
      viewer_(std::move(o.viewer_)),
      bytes_(o.bytes_),
      lock_(std::move(o.lock_)),
      guard_(std::move(o.guard_)) {}

ViewerImageGate::Turn::~Turn() {
  guard_.release();
  if (gate_) gate_->leave(viewer_, bytes_);
}

runtime::Task<base::Result<ViewerImageGate::Turn>> ViewerImageGate::enter(std::string viewer,
                                                                           std::uint64_t declared_bytes) {
  std::shared_ptr<runtime::AsyncMutex<std::monostate>> lock;
  {
    std::lock_guard l(mu_);
    auto& v = viewers_[viewer];
    if (declared_bytes > budget_ || v.declared > budget_ - declared_bytes) {
      const auto waiting = v.declared;
      if (v.holders == 0) viewers_.erase(viewer);
      co_return base::Err(fmt::format("{} bytes declared with {} bytes of this viewer's images in work (limit {})",
                                      declared_bytes, waiting, budget_));
    }
    v.declared += declared_bytes;
    ++v.holders;
    lock = v.lock;
  }
  // Counted from here on: an abort while waiting gives the bytes back with the turn.
  Turn turn(this, std::move(viewer), declared_bytes);
  turn.lock_ = lock;
  turn.guard_ = co_await lock->lock();
  co_return std::move(turn);
}

void ViewerImageGate::leave(const std::string& viewer, std::uint64_t bytes) {
  std::lock_guard l(mu_);
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return;
  it->second.declared -= std::min(bytes, it->second.declared);
  if (--it->second.holders <= 0) viewers_.erase(it);
}

void ViewerImageGate::set_budget(std::uint64_t budget) {
  std::lock_guard l(mu_);
  budget_ = budget;
}

ViewerImageGate& viewer_image_gate() {
  static ViewerImageGate gate;
  return gate;
}

std::optional<std::uint64_t> png_declared_bytes(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (png.size() < 24 || !std::equal(kSignature, kSignature + 8, png.begin()) ||
      !std::equal(png.begin() + 12, png.begin() + 16, "IHDR"))
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint64_t{png[at]} << 24) | (std::uint64_t{png[at + 1]} << 16) | (std::uint64_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  return be32(16) * be32(20) * 4;
}

std::string image_excerpt(std::span<const std::uint8_t> image) {
  constexpr std::size_t kShown = 32;
  std::string hex;
  for (std::size_t i = 0; i < std::min(kShown, image.size()); ++i) hex += fmt::format("{:02x}", image[i]);
  return image.size() > kShown ? hex + base::excerpt_suffix(image.size()) : hex;
}

}  // namespace clipboard
