#include "media/picture_slot.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <new>
#include <utility>

namespace media {

PictureSlot::PictureSlot() {
  for (auto& e : entries_) {
    e.frame = av_frame_alloc();
    if (!e.frame) throw std::bad_alloc();
  }
}

PictureSlot::~PictureSlot() {
  for (auto& e : entries_) av_frame_free(&e.frame);
}

bool PictureSlot::publish(Picture& picture) {
  AVFrame* from = picture.av_frame();
  if (!from || !from->buf[0]) return false;
  std::lock_guard g(mu_);
  std::size_t free = kNone;
  for (std::size_t i = 0; i < kEntries; ++i)
    if (i != latest_ && entries_[i].leases == 0) {
      free = i;
      break;
    }
  if (free == kNone) {
    ++dropped_;
    return false;
  }
  Entry& e = entries_[free];
  av_frame_unref(e.frame);  // the older picture's buffers go back to the decoder's pool
  av_frame_move_ref(e.frame, from);
  e.counter = ++published_;
  latest_ = free;
  if (listener_) listener_();
  return true;
}

PictureSlot::Lease PictureSlot::latest() const {
  std::lock_guard g(mu_);
  if (latest_ == kNone) return {};
  ++entries_[latest_].leases;
  return Lease(this, latest_);
}

std::uint64_t PictureSlot::published() const {
  std::lock_guard g(mu_);
  return published_;
}

std::uint64_t PictureSlot::dropped() const {
  std::lock_guard g(mu_);
  return dropped_;
}

void PictureSlot::clear() {
  std::lock_guard g(mu_);
  for (std::size_t i = 0; i < kEntries; ++i)
    if (entries_[i].leases == 0) {
      av_frame_unref(entries_[i].frame);
      if (i == latest_) latest_ = kNone;
    }
}

void PictureSlot::set_listener(std::function<void()> listener) const {
  std::lock_guard g(mu_);
  listener_ = std::move(listener);
}

// A leased entry is not written while the lease lasts, so it is read without the lock.
PictureSlot::Lease::Lease(const PictureSlot* slot, std::size_t index) : slot_(slot), index_(index) {
  picture_.frame_ = slot->entries_[index].frame;
  picture_.pts_ = picture_.frame_->pts;
}

PictureSlot::Lease::Lease(Lease&& o) noexcept
    : slot_(std::exchange(o.slot_, nullptr)), index_(o.index_), picture_(std::exchange(o.picture_, Picture{})) {}

PictureSlot::Lease& PictureSlot::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = std::exchange(o.slot_, nullptr);
    index_ = o.index_;
    picture_ = std::exchange(o.picture_, Picture{});
  }
  return *this;
}

PictureSlot::Lease::~Lease() { release(); }

void PictureSlot::Lease::release() {
  if (!slot_) return;
  std::lock_guard g(slot_->mu_);
  --slot_->entries_[index_].leases;
  slot_ = nullptr;
  picture_ = Picture{};
}

std::uint64_t PictureSlot::Lease::counter() const { return slot_ ? slot_->entries_[index_].counter : 0; }

}  // namespace media
