#pragma once
// A clipboard image a viewer sends costs far more to decode than to send: a few kB of PNG may
// declare millions of pixels, and its decode, DIB and read-back take seconds and hundreds of MiB.
// So the host decodes one image at a time, whichever viewer sent it, and the images waiting and
// in work may declare no more than a budget of decoded bytes: one for all viewers together and a
// smaller one for each viewer, so that one viewer cannot take the whole; and one viewer may send
// only a few images in a while, so that one after another cannot keep the host's memory up.
// Above any of these an image is refused before anything is allocated or decoded for it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/result.h"
#include "clipboard/image.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"

namespace clipboard {

// What one viewer's waiting and running images may declare together: one image of the largest size.
inline constexpr std::uint64_t kViewerImageBudget = kMaxImageBytes;
// What all viewers' images may declare together: one of the largest size in work, one waiting.
inline constexpr std::uint64_t kHostImageBudget = 2 * kMaxImageBytes;
// Images one viewer may have taken in within any such while (a person copies a few at most).
inline constexpr std::size_t kViewerImagesPerWindow = 4;
inline constexpr std::chrono::seconds kViewerImageWindow{10};

class ImageGate {
 public:
  explicit ImageGate(std::uint64_t host_budget = kHostImageBudget, std::uint64_t viewer_budget = kViewerImageBudget)
      : host_budget_(host_budget), viewer_budget_(viewer_budget) {}

  // The host's one turn, held while an image is decoded and written; given back on destruction.
  class Turn {
   public:
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class ImageGate;
    Turn(ImageGate* gate, std::string viewer, std::uint64_t bytes);
    ImageGate* gate_;
    std::string viewer_;
    std::uint64_t bytes_;
    runtime::AsyncMutex<std::monostate>::Guard guard_;
  };

  // Waits for the turn for an image of `viewer` that decodes to `declared_bytes`; an error (why)
  // at once when that would take the viewer or the host over its budget, or when the viewer's
  // images taken in within the window are already at their count.
  runtime::Task<base::Result<Turn>> enter(std::string viewer, std::uint64_t declared_bytes);

  // For tests: the budgets of images entered from now on.
  void set_budgets(std::uint64_t host_budget, std::uint64_t viewer_budget);
  // For tests: forgets when each viewer's images came.
  void forget_arrivals();
  // For tests: what the images waiting and in work declare, all viewers' together.
  std::uint64_t declared();

 private:
  struct Viewer {
    std::uint64_t declared = 0;
    int holders = 0;
  };
  void leave(const std::string& viewer, std::uint64_t bytes);

  std::mutex mu_;
  std::uint64_t host_budget_;
  std::uint64_t viewer_budget_;
  std::uint64_t declared_ = 0;  // all viewers'
  std::map<std::string, Viewer> viewers_;
  // When each viewer's images of the last window were taken in, oldest first.
  std::map<std::string, std::deque<base::SteadyClock::time_point>> arrivals_;
  runtime::AsyncMutex<std::monostate> turn_;
};

// The process's gate for the images viewers send.
ImageGate& image_gate();

// The bytes a PNG decodes to as RGBA (width × height × 4) as its IHDR declares them; none
// without a readable IHDR.
std::optional<std::uint64_t> png_declared_bytes(std::span<const std::uint8_t> png);

// For the log: the first bytes in hexadecimal and the size, never the whole image.
std::string image_excerpt(std::span<const std::uint8_t> image);

}  // namespace clipboard
