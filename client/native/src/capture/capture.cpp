// Desktop capture on the X display: MIT-SHM grabs with XDamage through the platform layer.

#include "capture/capture.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/log.h"
#include "platform/x11/duplication.h"

namespace velmora_native::capture {
namespace {

class Capture {
 public:
  base::Status start() {
    auto d = platform::x11::Duplication::create("");
    if (!d.ok()) return base::Err("Failed to initialize capture: " + d.error());
    dup_ = std::move(d).value();
    started_at_ = std::chrono::steady_clock::now();
    capturing_ = true;
    log::info(log::kCapture, "X11 capture started: {}x{}", dup_->width(), dup_->height());
    return base::ok();
  }

  void stop() {
    capturing_ = false;
    dup_.reset();
    log::info(log::kCapture, "X11 capture stopped");
  }

  base::Result<std::optional<std::vector<std::uint8_t>>> get_frame() {
    if (!capturing_ || !dup_) return base::Err(kNotInitialized);
    auto got = dup_->acquire(0);
    using O = platform::x11::Duplication::Outcome;
    if (got.status == O::Timeout) return std::optional<std::vector<std::uint8_t>>{};
    if (got.status == O::AccessLost) return base::Err("Failed to capture frame: AcquireNextFrame failed: access lost");
    if (got.status == O::Failed) return base::Err("Failed to capture frame: AcquireNextFrame failed: " + got.error);
    const std::size_t stride = static_cast<std::size_t>(dup_->stride());
    const std::size_t h = dup_->height(), w = dup_->width();
    std::vector<std::uint8_t> bytes(stride * h);
    std::memcpy(bytes.data(), dup_->data(), bytes.size());
    // X leaves the fourth byte undefined; the image is opaque BGRA.
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) bytes[y * stride + x * 4 + 3] = 255;
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
  }

 private:
  std::unique_ptr<platform::x11::Duplication> dup_;
  std::chrono::steady_clock::time_point started_at_;
  bool capturing_ = false;
};

std::mutex g_mu;
std::unique_ptr<Capture> g_slot;

}  // namespace

base::Status start() {
  auto c = std::make_unique<Capture>();
  VR_TRY_STATUS(c->start());
  std::lock_guard g(g_mu);
  g_slot = std::move(c);  // the old capture is released without its stop
  return base::ok();
}

base::Result<std::optional<std::vector<std::uint8_t>>> get_frame() {
  std::lock_guard g(g_mu);
  if (!g_slot) return base::Err(kNotInitialized);
  return g_slot->get_frame();
}

void stop() {
  std::lock_guard g(g_mu);
  if (!g_slot) return;
  g_slot->stop();
  g_slot.reset();
}

}  // namespace velmora_native::capture
