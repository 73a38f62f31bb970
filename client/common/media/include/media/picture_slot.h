#pragma once
// The latest decoded picture of a stream, for the one that shows it. The decoder's thread
// publishes, the reader leases the latest picture for as long as it draws it. Pictures keep
// the decoder's own pooled buffers (no copy, no allocation per picture); a few entries rotate so
// that a lease never blocks a publish.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "media/video_decoder.h"

namespace media {

class PictureSlot {
 public:
  static constexpr std::size_t kEntries = 4;

  PictureSlot();
  ~PictureSlot();
  PictureSlot(const PictureSlot&) = delete;
  PictureSlot& operator=(const PictureSlot&) = delete;

  // The latest picture while a lease holds it; empty before the first picture.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    explicit operator bool() const { return slot_ != nullptr; }
    // Size, format and planes of the picture.
    const Picture& operator*() const { return picture_; }
    const Picture* operator->() const { return &picture_; }
    // The picture's number: 1 for the first published.
    std::uint64_t counter() const;

   private:
    friend class PictureSlot;
    Lease(const PictureSlot* slot, std::size_t index);
    void release();
    const PictureSlot* slot_ = nullptr;
    std::size_t index_ = 0;
    Picture picture_;
  };

  // Takes the picture's buffers as the latest picture. False, and the picture is dropped, when
  // every other entry is leased.
  bool publish(Picture& picture);
  Lease latest() const;
  // Pictures published and dropped so far.
  std::uint64_t published() const;
  std::uint64_t dropped() const;
  // Lets go of every picture not leased; the counter goes on.
  void clear();
  // Called on the publishing thread after each picture is taken, under the slot's lock: a wake
  // for the reader, which must not call into the slot from it. Once a replacement returns, the
  // listener before it is never called again.
  void set_listener(std::function<void()> listener) const;

 private:
  struct Entry {
    AVFrame* frame = nullptr;
    std::uint64_t counter = 0;
    int leases = 0;
  };
  mutable std::mutex mu_;
  mutable std::array<Entry, kEntries> entries_;
  static constexpr std::size_t kNone = kEntries;
  std::size_t latest_ = kNone;
  std::uint64_t published_ = 0;
  std::uint64_t dropped_ = 0;
  mutable std::function<void()> listener_;
};

}  // namespace media
