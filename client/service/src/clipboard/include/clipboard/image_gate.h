#pragma once
// A clipboard image a viewer sends costs far more to decode than to send: a few kB of PNG may
// declare millions of pixels, and its decode, DIB and read-back take seconds and hundreds of MiB.
// Each viewer gets one image decode at a time, and the images it has waiting and in work may
// declare no more than a budget of decoded bytes together; above it an image is refused before
// anything is allocated or decoded for it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.h"
#include "clipboard/image.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"

namespace clipboard {

// What one viewer's waiting and running images may declare together: one image of the largest size.
inline constexpr std::uint64_t kViewerImageBudget = kMaxImageBytes;

class ViewerImageGate {
 public:
  explicit ViewerImageGate(std::uint64_t budget = kViewerImageBudget) : budget_(budget) {}

  // The viewer's turn, held while its image is decoded and written; given back on destruction.
  class Turn {
   public:
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class ViewerImageGate;
    Turn(ViewerImageGate* gate, std::string viewer, std::uint64_t bytes);
    ViewerImageGate* gate_;
    std::string viewer_;
    std::uint64_t bytes_;
    std::shared_ptr<runtime::AsyncMutex<std::monostate>> lock_;
    runtime::AsyncMutex<std::monostate>::Guard guard_;
  };

  // Waits for the viewer's turn for an image that decodes to `declared_bytes`; an error (why)
  // at once when that would take the viewer over its budget.
  runtime::Task<base::Result<Turn>> enter(std::string viewer, std::uint64_t declared_bytes);

  // For tests: the budget of images entered from now on.
  void set_budget(std::uint64_t budget);

 private:
  struct Viewer {
    std::uint64_t declared = 0;
    int holders = 0;
    std::shared_ptr<runtime::AsyncMutex<std::monostate>> lock = std::make_shared<runtime::AsyncMutex<std::monostate>>();
  };
  void leave(const std::string& viewer, std::uint64_t bytes);

  std::mutex mu_;
  std::uint64_t budget_;
  std::map<std::string, Viewer> viewers_;
};

// The process's gate for the images viewers send.
ViewerImageGate& viewer_image_gate();

// The bytes a PNG decodes to as RGBA (width × height × 4) as its IHDR declares them; none
// without a readable IHDR.
std::optional<std::uint64_t> png_declared_bytes(std::span<const std::uint8_t> png);

// For the log: the first bytes in hexadecimal and the size, never the whole image.
std::string image_excerpt(std::span<const std::uint8_t> image);

}  // namespace clipboard
