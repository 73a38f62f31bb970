#include "clipboard/image_gate.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/excerpt.h"

namespace clipboard {

ImageGate::Turn::Turn(ImageGate* gate, std::string viewer, std::uint64_t bytes)
    : gate_(gate), viewer_(std::move(viewer)), bytes_(bytes) {}

ImageGate::Turn::Turn(Turn&& o) noexcept
    : gate_(std::exchange(o.gate_, nullptr)),
      viewer_(std::move(o.viewer_)),
      bytes_(o.bytes_),
      guard_(std::move(o.guard_)) {}

ImageGate::Turn::~Turn() {
  guard_.release();
  if (gate_) gate_->leave(viewer_, bytes_);
}

runtime::Task<base::Result<ImageGate::Turn>> ImageGate::enter(std::string viewer, std::uint64_t declared_bytes) {
  {
    std::lock_guard l(mu_);
    auto& v = viewers_[viewer];
    const bool over_viewer = declared_bytes > viewer_budget_ || v.declared > viewer_budget_ - declared_bytes;
    const bool over_host = declared_bytes > host_budget_ || declared_ > host_budget_ - declared_bytes;
    if (over_viewer || over_host) {
      const auto waiting = over_viewer ? v.declared : declared_;
      if (v.holders == 0) viewers_.erase(viewer);
      co_return base::Err(fmt::format("{} bytes declared with {} bytes of {} images in work (limit {})", declared_bytes,
                                      waiting, over_viewer ? "this viewer's" : "all viewers'",
                                      over_viewer ? viewer_budget_ : host_budget_));
    }
    const auto now = base::Clock::steady_now();
    for (auto it = arrivals_.begin(); it != arrivals_.end();) {
      auto& times = it->second;
      while (!times.empty() && now - times.front() >= kViewerImageWindow) times.pop_front();
      it = times.empty() ? arrivals_.erase(it) : std::next(it);
    }
    auto& recent = arrivals_[viewer];
    if (recent.size() >= kViewerImagesPerWindow) {
      if (v.holders == 0) viewers_.erase(viewer);
      co_return base::Err(fmt::format("{} images of this viewer's within {} s (limit {})", recent.size(),
                                      kViewerImageWindow.count(), kViewerImagesPerWindow));
    }
    recent.push_back(now);
    v.declared += declared_bytes;
    ++v.holders;
    declared_ += declared_bytes;
  }
  // Counted from here on: an abort while waiting gives the bytes back with the turn.
  Turn turn(this, std::move(viewer), declared_bytes);
  turn.guard_ = co_await turn_.lock();
  co_return std::move(turn);
}

void ImageGate::leave(const std::string& viewer, std::uint64_t bytes) {
  std::lock_guard l(mu_);
  declared_ -= std::min(bytes, declared_);
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return;
  it->second.declared -= std::min(bytes, it->second.declared);
  if (--it->second.holders <= 0) viewers_.erase(it);
}

void ImageGate::set_budgets(std::uint64_t host_budget, std::uint64_t viewer_budget) {
  std::lock_guard l(mu_);
  host_budget_ = host_budget;
  viewer_budget_ = viewer_budget;
}

void ImageGate::forget_arrivals() {
  std::lock_guard l(mu_);
  arrivals_.clear();
}

std::uint64_t ImageGate::declared() {
  std::lock_guard l(mu_);
  return declared_;
}

ImageGate& image_gate() {
  static ImageGate gate;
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
