#pragma once
// RTP packets (RFC 3550) with RFC 8285 header extensions, as the interceptor chain sees them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/default_init.h"
#include "base/result.h"

namespace rtc::rtp {

inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteProfile = 0x1000;  // low 4 bits carry the "appbits"

struct Extension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;
};

struct Header {
  bool padding = false;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  bool extension = false;
  std::uint16_t extension_profile = 0;
  std::vector<Extension> extensions;  // for a profile other than the two RFC 8285 forms: one
                                      // entry with id 0 holding the raw extension data

  // Sets (adds or replaces) one RFC 8285 element. A header without extensions gets the
  // one-byte form. Fails when the id or the value does not fit the header's form.
  base::Status set_extension(std::uint8_t id, std::span<const std::uint8_t> value);
  const Extension* get_extension(std::uint8_t id) const;
  void del_extension(std::uint8_t id);

  std::size_t marshal_size() const;
  // Writes the header into out (at least marshal_size() bytes); returns the bytes written.
  std::size_t marshal_to(std::uint8_t* out) const;
  // Only its first 12 bytes: flags, CSRC count, marker, type, number, timestamp, SSRC.
  void marshal_fixed_to(std::uint8_t* out) const;

  // For a header reused packet after packet, in its own storage (nothing allocated once it has
  // held the largest): `in`'s fixed part alone, or all of `in` with one element more at the end,
  // whose id and value the caller sets (the form is in's, or the one-byte one).
  void assign_fixed(const Header& in);
  Extension& assign_with_one_more(const Header& in);
};

// Leaves new elements of a resize uninitialized: a payload is written over right after.
using base::DefaultInitAllocator;
using PayloadBytes = base::ByteBuffer;

// A payload written with free room in front of it, so that the transport end can put the RTP
// header there and hand header and payload on as one block, without copying the payload.
struct PayloadBlock : std::enable_shared_from_this<PayloadBlock> {
  PayloadBytes bytes;  // headroom, then the payload
  std::size_t headroom = 0;
  // Taken by the first writer that puts a header in the headroom; any other write of the same
  // payload (with another header) copies it instead.
  std::atomic<bool> header_claimed{false};

  // What the transport end keeps between uses of the block (its GStreamer buffer around these
  // bytes), so the next payload written here needs no new objects. It holds one reference to
  // the block, so the block lives while the wrapper does: the pool that drops a block calls
  // forget_wrapper(), after which the block keeps none.
  struct Wrapper {
    virtual ~Wrapper() = default;
    // Nothing but the block holds the wrapped bytes any longer.
    virtual bool idle() const = 0;
    // Starts fetching into the cache what idle() and the next use read: a hint, nothing more.
    virtual void prefetch() const {}
  };
  // Keeps w for the block; false (w is the caller's still) when it has one or was forgotten.
  bool keep_wrapper(Wrapper* w) {
    Wrapper* none = nullptr;
    return wrapper_.compare_exchange_strong(none, w, std::memory_order_acq_rel);
  }
  Wrapper* kept_wrapper() const {
    Wrapper* w = wrapper_.load(std::memory_order_acquire);
    return w == forgotten() ? nullptr : w;
  }
  void forget_wrapper() {
    Wrapper* w = wrapper_.exchange(forgotten(), std::memory_order_acq_rel);
    if (w != forgotten()) delete w;
  }
  // Free for the next payload: `owner` (the pool's reference) and the wrapper are its only
  // holders, and the transport is done with the bytes. The wrapper is read before the count: a
  // wrapper made after that read comes with a holder the count then shows.
  static bool unused(const std::shared_ptr<PayloadBlock>& owner) {
    const Wrapper* w = owner->kept_wrapper();
    return owner.use_count() == (w ? 2 : 1) && (!w || w->idle());
  }
  PayloadBlock() = default;
  PayloadBlock(const PayloadBlock&) = delete;
  PayloadBlock& operator=(const PayloadBlock&) = delete;
  ~PayloadBlock() { forget_wrapper(); }

 private:
  // A mark, never a wrapper: no guard of a function's static on every look.
  static Wrapper* forgotten() { return reinterpret_cast<Wrapper*>(alignof(Wrapper)); }
  std::atomic<Wrapper*> wrapper_{nullptr};
};

// The payload is shared: interceptors copy the header, never the payload bytes.
class Payload {
 public:
  Payload() = default;
  Payload(std::shared_ptr<const std::vector<std::uint8_t>> bytes)  // NOLINT: implicit on purpose
      : bytes_(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>()),
        owner_(std::move(bytes)) {}
  explicit Payload(std::shared_ptr<PayloadBlock> block)
      : bytes_(block->bytes.data() + block->headroom, block->bytes.size() - block->headroom),
        block_(block.get()),
        owner_(std::move(block)) {}
  // Makes this the payload of a block its owner keeps alive while this object holds it (the
  // writer of a sample, for the length of its write): no reference is taken. A copy of it, or
  // an object it is moved into, holds the block.
  void lend(PayloadBlock& block) {
    bytes_ = {block.bytes.data() + block.headroom, block.bytes.size() - block.headroom};
    block_ = &block;
    owner_.reset();
  }
  // The same bytes as o's, for a write that o outlasts: a block's are lent, no reference taken
  // (a copy of this takes one, as a copy of o would).
  void borrow(const Payload& o) {
    bytes_ = o.bytes_;
    block_ = o.block_;
    if (block_)
      owner_.reset();
    else
      owner_ = o.owner_;
  }
  // Bytes that owner keeps alive (a part of a block already sent, say), not a block to write a
  // header into.
  Payload(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : bytes_(bytes), owner_(std::move(owner)) {}
  Payload(const Payload& o) : bytes_(o.bytes_), block_(o.block_), owner_(o.owner()) {}
  Payload(Payload&& o) noexcept
      : bytes_(o.bytes_), block_(o.block_), owner_(o.owner_ ? std::move(o.owner_) : o.owner()) {}
  Payload& operator=(const Payload& o) {
    if (this != &o) {
      bytes_ = o.bytes_, block_ = o.block_;
      owner_ = o.owner();
    }
    return *this;
  }
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_, block_ = o.block_;
      owner_ = o.owner_ ? std::move(o.owner_) : o.owner();
    }
    return *this;
  }

  std::span<const std::uint8_t> operator*() const { return bytes_; }
  explicit operator bool() const { return owner_ != nullptr || block_ != nullptr; }
  // What keeps the bytes alive, for a holder outside this library (a GStreamer buffer).
  std::shared_ptr<const void> owner() const {
    if (owner_ || !block_) return owner_;
    return block_->weak_from_this().lock();
  }
  // The block with headroom the bytes sit in, or null.
  PayloadBlock* block() const { return block_; }

 private:
  std::span<const std::uint8_t> bytes_;
  PayloadBlock* block_ = nullptr;
  std::shared_ptr<const void> owner_;  // empty while lent
};

struct Packet {
  Header header;
  Payload payload;
  std::size_t padding_size = 0;

  std::span<const std::uint8_t> payload_bytes() const { return *payload; }
  std::size_t marshal_size() const;
  std::vector<std::uint8_t> marshal() const;
  static base::Result<Packet> parse(std::span<const std::uint8_t> data);
};

}  // namespace rtc::rtp
