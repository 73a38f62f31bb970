#include "rtc/nack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "logging/log.h"
#include "rtc/rtcp.h"

namespace rtc {
namespace {

constexpr const char* kLogTarget = "velmora_rtc";
// A header beyond this (many CSRCs, long extensions) is sent but not kept.
constexpr std::size_t kHeaderRoom = 64;
// A gap in the written sequence numbers up to this is kept as empty slots; a longer jump starts
// the ring again.
constexpr std::uint16_t kMaxGap = 256;
// A NACK naming up to this many packets is answered twice, as is a transport feedback that
// shows up to this many missing.
constexpr std::size_t kTwiceUpTo = 8;
// No packet goes again more often than this, however often it is asked for.
constexpr std::uint8_t kMaxSends = 4;
// A packet first asked for this long after it was sent was asked for before, by a NACK lost on
// the way (the viewer asks again after 100 ms when it knows no round-trip time).
constexpr std::int64_t kLateMs = 80;

bool negotiated_nack(const StreamInfo& info) {
  return std::any_of(info.rtcp_feedback.begin(), info.rtcp_feedback.end(),
                     [](const RtcpFeedback& f) { return f.type == "nack" && f.parameter.empty(); });
}

// The id the transport-wide sequence number got, or 0.
std::uint8_t transport_cc_id(const StreamInfo& info) {
  for (const auto& e : info.rtp_header_extensions)
    if (e.uri == kTransportCcUri && e.id > 0 && e.id < 256) return static_cast<std::uint8_t>(e.id);
  return 0;
}

const Attributes& resend_attributes() {
  static const Attributes a{{kAttributeResend, "1"}};
  return a;
}

}  // namespace

// One local stream's ring: the written packets in sequence order, each as the reference that
// keeps its header and payload where they were sent from (the packetizer's pooled block, whose
// headroom the transport end wrote the header into). A slot is a few words: the ring of a second
// of stream stays small, and keeping a packet writes nothing into its block. When the
// transport-wide sequence number was negotiated, each packet gets the next one of the
// connection, kept with it: a transport feedback that shows it missing names it as a NACK would.
// Written by the track's writer (the track serializes its writes), a frame at a time, read by the
// RTCP thread; one lock, never held across a write.
class NackResponder::Stream : public RtpWriter {
 public:
  Stream(std::shared_ptr<RtpWriter> next, const Options& o, std::uint8_t transport_cc_id,
         std::atomic<std::uint16_t>* transport_seq)
      : next_(std::move(next)),
        min_(o.min_packets),
        keep_for_(o.keep_for.count()),
        max_(std::bit_floor(std::clamp<std::size_t>(o.max_packets, 16, kMaxHeld))),
        transport_cc_id_(transport_cc_id),
        transport_seq_(transport_seq) {
    slots_.resize(std::min(max_, std::bit_ceil(std::max<std::size_t>(min_, 16))));
  }

  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
    std::uint16_t t = 0;
    if (const rtp::Packet* n = transport_cc_id_ ? numbered(p, t) : nullptr) {
      auto r = next_->write(*n, a);
      stage(*n, wire_size_ ? wire_.data() : nullptr, wire_size_, t, true);
      numbered_.payload = {};
      written(p);
      return r;
    }
    auto r = next_->write(p, a);
    stage(p, nullptr, 0, 0, false);
    written(p);
    return r;
  }

  // A frame's packets go into the ring together, under one lock, after its last is written:
  // the transport end sends a frame once its last packet is there, so no NACK can name one of
  // them before. Its transport-wide numbers are taken with one atomic add, as its first is
  // numbered (none is taken for a frame whose packets cannot carry one).
  void will_write(std::size_t packets) override {
    frame_left_ = packets;
    for (std::size_t j = 0; j < kPrefetchSlots; j += 2) prefetch_slot(j);
    if (transport_cc_id_) ahead_ = packets > reserved_ ? packets - reserved_ : 0;
    next_->will_write(packets);
  }

  bool numbers() const { return transport_cc_id_ != 0; }

  struct Held {
    std::shared_ptr<const void> owner;
    const std::uint8_t* data = nullptr;  // the header, then the payload
    std::uint8_t header_size = 0;
    std::uint16_t payload_size = 0;
    std::uint8_t copies = 1;  // how often it goes now
  };
  // What the viewer's asking says of its wait so far.
  struct Asked {
    std::size_t again = 0;  // packets asked for before: an answer was lost
    std::size_t late = 0;   // asked for the first time long after they were sent: a NACK was lost
    std::int64_t oldest_ms = 0;
  };
  // What is held of the named packets (the lock is not held while they are sent), each to go
  // `copies` times as far as its limit allows; `over` counts those past it.
  Asked collect(std::span<const std::uint16_t> seqs, std::uint8_t copies, std::vector<Held>& out,
                std::uint64_t& missing, std::uint64_t& over) {
    Asked asked;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::steady_now().time_since_epoch()).count();
    std::lock_guard lk(m_);
    for (std::uint16_t seq : seqs) {
      const std::uint16_t d = static_cast<std::uint16_t>(seq - first_seq_);
      Slot* s = d < count_ ? &slot(d) : nullptr;
      if (!s || s->header_size == 0) {
        ++missing;
        continue;
      }
      const std::int64_t age_ms = (now - s->at) / 1'000'000;
      asked.oldest_ms = std::max(asked.oldest_ms, age_ms);
      if (s->asked)
        ++asked.again;
      else if (age_ms >= kLateMs)
        ++asked.late;
      if (s->asked < 255) ++s->asked;
      const auto n = std::min<std::uint8_t>(copies, kMaxSends - s->sends);
      if (n == 0) {
        ++over;
        continue;
      }
      s->sends += n;
      out.push_back({s->owner, s->data(), s->header_size, s->payload_size, n});
    }
    return asked;
  }

  // The held packets of these transport-wide numbers that were neither asked for nor sent again:
  // their NACK was lost, or is yet to come and will find them sent.
  void collect_unasked(std::span<const std::uint16_t> transport_seqs, std::uint8_t copies, std::vector<Held>& out) {
    std::lock_guard lk(m_);
    for (std::uint16_t t : transport_seqs) {
      Slot* s = by_transport_seq(t);
      if (!s || s->asked || s->sends) continue;
      s->sends = copies;
      out.push_back({s->owner, s->data(), s->header_size, s->payload_size, copies});
    }
  }

  // Sends a held packet again, as it was.
  bool resend(const Held& h) {
    auto parsed = rtp::Packet::parse({h.data, h.header_size});
    if (!parsed.ok()) return false;
    parsed->payload = rtp::Payload(h.owner, {h.data + h.header_size, h.payload_size});
    return next_->write(*parsed, resend_attributes()).ok();
  }

  void release() {
    std::lock_guard lk(m_);
    while (count_) pop();
  }

 private:
  // Half a cache line: a second of stream is thousands of them, written once and read once.
  struct Slot {
    // Keeps the bytes: the pooled block they lie in, or their copy (a byte vector).
    std::shared_ptr<const void> owner;
    std::int64_t at = 0;  // steady ns of its frame's first packet
    std::uint16_t payload_size = 0;
    std::uint16_t transport_seq = 0;  // a gap's: its predecessor's
    std::uint8_t header_size = 0;     // 0: nothing held
    std::uint8_t asked = 0;           // NACKs that named it
    std::uint8_t sends = 0;           // times sent again
    bool numbered : 1 = false;        // transport_seq is its own
    bool in_block : 1 = false;        // owner is the block
    // The header, then the payload. A block the ring holds is not handed out again, so its
    // headroom stays where the header was put.
    const std::uint8_t* data() const {
      if (!in_block) return static_cast<const std::vector<std::uint8_t>*>(owner.get())->data();
      const auto* b = static_cast<const rtp::PayloadBlock*>(owner.get());
      return b->bytes.data() + b->headroom - header_size;
    }
  };
  static_assert(sizeof(Slot) == 32);

  // The held packet with this transport-wide number. The numbers rise along the ring (the
  // connection numbers only this stream's packets, in the order written), so a search finds it.
  Slot* by_transport_seq(std::uint16_t t) {
    if (!transport_cc_id_ || count_ == 0) return nullptr;
    const std::uint16_t first = slot(0).transport_seq, want = static_cast<std::uint16_t>(t - first);
    std::size_t lo = 0, hi = count_;
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (static_cast<std::uint16_t>(slot(mid).transport_seq - first) < want)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == count_) return nullptr;
    Slot& s = slot(lo);
    return s.transport_seq == t && s.numbered && s.header_size ? &s : nullptr;
  }

  // p with the connection's next transport-wide number t among its extensions, in numbered_: the
  // copy reuses the storage of the one before, so it allocates nothing once the stream runs.
  // Null, and no number taken, when p's header cannot take one (another profile, or a number
  // already there).
  const rtp::Packet* numbered(const rtp::Packet& p, std::uint16_t& t) {
    const rtp::Header& h = p.header;
    const std::uint16_t profile = h.extension ? h.extension_profile : rtp::kOneByteProfile;
    const bool two_byte = (profile & 0xFFF0) == rtp::kTwoByteProfile;
    if ((profile != rtp::kOneByteProfile && !two_byte) || (!two_byte && transport_cc_id_ > 14) ||
        h.get_extension(transport_cc_id_))
      return nullptr;
    rtp::Header& o = numbered_.header;
    const std::size_t n = h.extension ? h.extensions.size() : 0;
    // A packet like the one before (no CSRC, the same elements with the same values, as the
    // packetizer's or the host's with its playout delay): the fixed part and the number's two
    // bytes are all that change, here and in wire_.
    bool same_shape = h.csrc.empty() && o.csrc.empty() && o.extension_profile == profile &&
                      o.extensions.size() == n + 1 && o.extensions[n].id == transport_cc_id_ &&
                      o.extensions[n].payload.size() == 2 && wire_size_;
    for (std::size_t i = 0; same_shape && i < n; ++i)
      same_shape = o.extensions[i].id == h.extensions[i].id &&
                   std::ranges::equal(o.extensions[i].payload, h.extensions[i].payload);
    if (same_shape) {
      o.assign_fixed(h);
    } else {
      rtp::Extension& number = o.assign_with_one_more(h);
      number.id = transport_cc_id_;
      number.payload.resize(2);
    }
    if (reserved_ == 0) {
      const std::size_t k = std::clamp<std::size_t>(ahead_, 1, kMaxReserved);
      next_number_ = transport_seq_->fetch_add(static_cast<std::uint16_t>(k), std::memory_order_relaxed);
      reserved_ = k;
      ahead_ -= std::min(ahead_, k);
    }
    t = next_number_++;
    --reserved_;
    o.extensions[n].payload[0] = static_cast<std::uint8_t>(t >> 8);
    o.extensions[n].payload[1] = static_cast<std::uint8_t>(t);
    if (same_shape) {
      o.marshal_fixed_to(wire_.data());
      wire_[number_at_] = static_cast<std::uint8_t>(t >> 8);
      wire_[number_at_ + 1] = static_cast<std::uint8_t>(t);
    } else {
      const std::size_t hs = o.marshal_size();
      wire_size_ = hs <= kHeaderRoom ? o.marshal_to(wire_.data()) : 0;
      // The number's place when the shape stays: the last element, after its one (or two) bytes.
      const std::size_t element_head = two_byte ? 2 : 1;
      number_at_ = 16 + element_head;
      for (std::size_t i = 0; i < n; ++i) number_at_ += element_head + o.extensions[i].payload.size();
    }
    // Lent like p's, when p's is a lent block: the write that sends it lasts no longer than p's,
    // and the ring takes the one reference it keeps. A copy would take and drop one more.
    if (rtp::PayloadBlock* b = p.payload.block(); b && (*p.payload).data() == b->bytes.data() + b->headroom &&
                                                  (*p.payload).size() == b->bytes.size() - b->headroom)
      numbered_.payload.lend(*b);
    else
      numbered_.payload = p.payload;
    numbered_.padding_size = p.padding_size;
    return &numbered_;
  }

  Slot& slot(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  void pop() {
    // The block a few pops ahead was sent a second ago: its count, which the pop drops, is
    // fetched now rather than waited for then (make_shared puts the count just before it).
    if (count_ > 4)
      if (const void* next = slot(4).owner.get())
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(next) - 16), 1);
    Slot& s = slots_[head_];
    s.owner.reset();  // the block goes back to the packetizer's pool
    s.header_size = 0;
    head_ = (head_ + 1) & (slots_.size() - 1);
    ++first_seq_;
    --count_;
  }
  void grow() {
    std::vector<Slot> bigger(slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slot(i));
    slots_ = std::move(bigger);
    head_ = 0;
  }
  // Takes one more slot at the end, for sequence number first_seq_ + count_.
  Slot& append() {
    while (count_ >= min_ && count_ && now_ - slot(0).at > keep_for_) pop();
    if (count_ == slots_.size()) {
      if (slots_.size() < max_ && now_ - slot(0).at <= keep_for_)
        grow();
      else
        pop();
    }
    Slot& s = slot(count_++);
    s.at = now_;
    return s;
  }

  // Where the packet's header and payload lie one after the other, and what keeps them: the
  // block's headroom, which the transport end wrote the header into (checked, or written here
  // when nobody did); else a copy, for a payload that came from elsewhere. wire, when given, is
  // the header already marshaled (hs bytes).
  static const std::uint8_t* place(const rtp::Packet& p, std::size_t hs, const std::uint8_t* wire,
                                   std::shared_ptr<const void>& owner, bool& in_block) {
    const auto payload = *p.payload;
    if (rtp::PayloadBlock* b = p.payload.block();
        b && hs <= b->headroom && payload.data() == b->bytes.data() + b->headroom) {
      std::uint8_t* at = b->bytes.data() + (b->headroom - hs);
      bool same = true;
      // The transport end has claimed it as a rule: only a read then, no atomic write.
      if (!b->header_claimed.load(std::memory_order_acquire) &&
          !b->header_claimed.exchange(true, std::memory_order_acq_rel)) {
        if (wire)
          std::memcpy(at, wire, hs);
        else
          p.header.marshal_to(at);
      } else if (wire) {
        same = std::memcmp(wire, at, hs) == 0;
      } else {
        std::array<std::uint8_t, kHeaderRoom> mine;
        p.header.marshal_to(mine.data());
        same = std::memcmp(mine.data(), at, hs) == 0;
      }
      // The slot finds the bytes again from the block it keeps.
      if (same && (owner = p.payload.owner()).get() == b) {
        in_block = true;
        return at;
      }
    }
    auto copy = std::make_shared<std::vector<std::uint8_t>>(hs + payload.size());
    p.header.marshal_to(copy->data());
    if (!payload.empty()) std::memcpy(copy->data() + hs, payload.data(), payload.size());
    owner = copy;
    return copy->data();
  }

  // A written packet, to go into the ring with the rest of its frame.
  struct Staged {
    std::shared_ptr<const void> owner;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence_number = 0;
    std::uint16_t payload_size = 0;
    std::uint16_t transport_seq = 0;
    std::uint8_t header_size = 0;  // 0: nothing held
    bool numbered = false;
    bool in_block = false;
  };
  static constexpr std::size_t kStaged = 64;  // a longer frame goes in in parts
  // The most transport-wide numbers taken at once.
  static constexpr std::size_t kMaxReserved = 4096;

  // The commit at a frame's end lets go of about as many of the oldest packets as the frame
  // adds: their slots and their blocks' counts are a second old and out of the cache, and the
  // slots the frame's packets go into have not been touched for as long. The slots are fetched
  // while the frame is written, a few packets ahead, from where the last commit left the ring
  // (the writer's own copy of it: the lock's holder may empty the ring meanwhile, and a stale
  // place is only a wasted fetch); the counts all at once as the commit starts.
  static constexpr std::size_t kPrefetchSlots = 16;
  void prefetch_slot(std::size_t j) const {
    if (j < seen_count_) __builtin_prefetch(&slots_[(seen_head_ + j) & (slots_.size() - 1)], 1);
  }
  void prefetch_for_commit(std::size_t j) const {
    prefetch_slot(j + kPrefetchSlots);
    __builtin_prefetch(&slots_[(seen_head_ + seen_count_ + j + 8) & (slots_.size() - 1)], 1);
  }

  void stage(const rtp::Packet& p, const std::uint8_t* wire, std::size_t wire_size, std::uint16_t t, bool numbered) {
    prefetch_for_commit(staged_n_);
    Staged& s = staged_[staged_n_++];
    const std::size_t hs = wire ? wire_size : p.header.marshal_size();
    const std::size_t size = p.payload_bytes().size();
    s.in_block = false;
    const bool kept = hs <= kHeaderRoom && p.payload && size <= 0xFFFF && place(p, hs, wire, s.owner, s.in_block);
    s.header_size = kept ? static_cast<std::uint8_t>(hs) : 0;
    s.payload_size = static_cast<std::uint16_t>(size);
    s.timestamp = p.header.timestamp;
    s.sequence_number = p.header.sequence_number;
    s.transport_seq = t;
    s.numbered = numbered;
  }

  // After each write: the staged packets go into the ring at the frame's end (a frame announced
  // by will_write, else each packet by itself), at its marker, or when the staging is full.
  void written(const rtp::Packet& p) {
    if (frame_left_) --frame_left_;
    if (frame_left_ == 0 || p.header.marker || staged_n_ == kStaged) commit();
  }

  // A packet without a number of its own keeps its predecessor's, so that the numbers still rise
  // along the ring; a search never finds it.
  void commit() {
    std::lock_guard lk(m_);
    // make_shared puts the count just before the block.
    for (std::size_t j = 0, n = std::min(staged_n_, count_); j < n; ++j)
      if (const void* o = slot(j).owner.get())
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(o) - 16), 1);
    for (std::size_t i = 0; i < staged_n_; ++i) {
      Staged& p = staged_[i];
      if (!have_ts_ || p.timestamp != ts_) {
        // One clock read a frame, not a packet.
        have_ts_ = true;
        ts_ = p.timestamp;
        now_ =
            std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::steady_now().time_since_epoch()).count();
      }
      const std::uint16_t seq = p.sequence_number;
      if (count_ == 0) {
        first_seq_ = seq;
      } else if (const std::uint16_t gap = static_cast<std::uint16_t>(seq - (first_seq_ + count_)); gap != 0) {
        if (gap > kMaxGap) {
          while (count_) pop();
          first_seq_ = seq;
        } else {
          for (std::uint16_t k = 0; k < gap; ++k) {
            const std::uint16_t before = slot(count_ - 1).transport_seq;
            Slot& g = append();
            g.header_size = 0;
            g.transport_seq = before;
          }
        }
      }
      Slot& s = append();
      s.owner = std::move(p.owner);
      s.in_block = p.in_block;
      s.header_size = p.header_size;
      s.payload_size = p.payload_size;
      s.numbered = p.numbered;
      s.transport_seq = p.numbered   ? p.transport_seq
                        : count_ > 1 ? slot(count_ - 2).transport_seq
                                     : static_cast<std::uint16_t>(transport_seq_ ? transport_seq_->load() - 1 : 0);
      s.asked = 0;
      s.sends = 0;
    }
    staged_n_ = 0;
    seen_head_ = head_;
    seen_count_ = count_;
  }

  const std::shared_ptr<RtpWriter> next_;
  const std::size_t min_;
  const std::int64_t keep_for_;
  const std::size_t max_;
  const std::uint8_t transport_cc_id_;
  std::atomic<std::uint16_t>* const transport_seq_;  // the connection's, in the responder
  // The writer's: the numbered copy of the packet being written and its header as sent (when
  // wire_size_ is not 0; the number's two bytes at number_at_), the transport-wide numbers set
  // aside for the frame being written (reserved_ from next_number_, ahead_ more to take), the
  // packets it has still to write, and those of it written but not yet in the ring.
  rtp::Packet numbered_;
  std::array<std::uint8_t, kHeaderRoom> wire_{};
  std::size_t wire_size_ = 0;
  std::size_t number_at_ = 0;
  std::uint16_t next_number_ = 0;
  std::size_t reserved_ = 0;
  std::size_t ahead_ = 0;
  std::size_t frame_left_ = 0;
  std::array<Staged, kStaged> staged_;
  std::size_t staged_n_ = 0;
  std::size_t seen_head_ = 0, seen_count_ = 0;  // the ring as the last commit left it
  std::mutex m_;
  std::vector<Slot> slots_;  // a power of two
  std::size_t head_ = 0;     // the oldest
  std::size_t count_ = 0;
  std::uint16_t first_seq_ = 0;  // of the oldest
  bool have_ts_ = false;
  std::uint32_t ts_ = 0;
  std::int64_t now_ = 0;
};

namespace {

std::uint64_t resend(NackResponder::Stream& s, std::vector<NackResponder::Stream::Held>& held) {
  // Newest first, each packet's copies together. A packet sent again can arrive hundreds behind
  // the newest (a key frame's first ones, behind the rest of it), and a browser takes two such
  // arriving in rising order one after the other for a stream that started again: it moves its
  // newest number back, counts the whole way up to the newest as lost, and reports that loss.
  const auto seq = [](const NackResponder::Stream::Held& h) {
    return static_cast<std::uint16_t>(h.data[2] << 8 | h.data[3]);
  };
  if (!held.empty()) {
    const std::uint16_t first = seq(held.front());
    std::stable_sort(held.begin(), held.end(), [&](const auto& a, const auto& b) {
      return static_cast<std::int16_t>(seq(a) - first) > static_cast<std::int16_t>(seq(b) - first);
    });
  }
  std::uint64_t sent = 0;
  for (const auto& h : held) {
    bool ok = false;
    for (std::uint8_t i = 0; i < h.copies; ++i) ok |= s.resend(h);
    sent += ok ? 1 : 0;
  }
  return sent;
}

}  // namespace

NackResponder::NackResponder(Options options) : options_(options) {}

NackResponder::~NackResponder() { (void)close(); }

base::Status NackResponder::close() {
  std::map<std::uint32_t, std::shared_ptr<Stream>> gone;
  {
    std::lock_guard lk(m_);
    gone.swap(streams_);
  }
  for (auto& [ssrc, s] : gone) s->release();
  const auto n = counters();
  if ((n.resent || n.not_held || n.rtcp_dropped) && !reported_.exchange(true))
    VLOG_INFO(kLogTarget,
              "NACK responder: {} packet(s) sent again ({} shown missing by {} transport feedback packet(s) before "
              "any NACK), {} asked for no longer held, {} asked for past {} sends, {} RTCP packet(s) dropped",
              n.resent, n.unasked, n.transport_feedback, n.not_held, n.over_limit, kMaxSends, n.rtcp_dropped);
  return base::ok();
}

std::shared_ptr<RtcpReader> NackResponder::bind_rtcp_reader(std::shared_ptr<RtcpReader> reader) {
  struct Reader : RtcpReader {
    std::shared_ptr<RtcpReader> next;
    NackResponder* self;
    base::Status read(std::span<const std::uint8_t> d, Attributes& a) override {
      VR_TRY_STATUS(next->read(d, a));
      return self->on_rtcp(d);
    }
  };
  // The chain lives as long as the interceptor: the connection holds both.
  auto r = std::make_shared<Reader>();
  r->next = std::move(reader);
  r->self = this;
  return r;
}

std::shared_ptr<RtpWriter> NackResponder::bind_local_stream(const StreamInfo& info, std::shared_ptr<RtpWriter> writer) {
  if (!negotiated_nack(info)) return writer;
  auto s = std::make_shared<Stream>(std::move(writer), options_, transport_cc_id(info), &transport_seq_);
  std::lock_guard lk(m_);
  auto& slot = streams_[info.ssrc];
  if (slot) slot->release();
  slot = s;
  return s;
}

void NackResponder::unbind_local_stream(const StreamInfo& info) {
  std::shared_ptr<Stream> gone;
  {
    std::lock_guard lk(m_);
    auto it = streams_.find(info.ssrc);
    if (it == streams_.end()) return;
    gone = std::move(it->second);
    streams_.erase(it);
  }
  gone->release();
}

base::Status NackResponder::on_rtcp(std::span<const std::uint8_t> compound) {
  auto parsed = rtcp::Compound::parse(compound);
  if (!parsed.ok()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    VLOG_DEBUG(kLogTarget, "dropped an RTCP packet of {} bytes: {}", compound.size(), parsed.error());
    return base::Err(parsed.error());
  }
  // The feedback is checked whole before anything is sent: a compound with one bad member is
  // refused as a whole.
  auto cursor = parsed->packets();
  bool any = false;
  for (rtcp::Packet p; cursor.next(p);) {
    if (p.type != rtcp::kTransportFeedback && p.type != rtcp::kPayloadFeedback) continue;
    auto f = rtcp::feedback(p);
    if (!f.ok()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      VLOG_DEBUG(kLogTarget, "dropped an RTCP packet of {} bytes: {}", compound.size(), f.error());
      return base::Err(f.error());
    }
    any |= p.type == rtcp::kTransportFeedback && (p.count == rtcp::kFmtGenericNack || p.count == rtcp::kFmtTransportCc);
  }
  if (!any) return base::ok();
  std::vector<std::uint16_t> seqs;
  std::vector<Stream::Held> held;
  // NACKs first: what a feedback of the same compound shows missing was asked for by them.
  cursor = parsed->packets();
  for (rtcp::Packet p; cursor.next(p);) {
    if (p.type != rtcp::kTransportFeedback || p.count != rtcp::kFmtGenericNack) continue;
    auto f = rtcp::feedback(p);
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lk(m_);
      auto it = streams_.find(f->media_ssrc);
      if (it != streams_.end()) s = it->second;
    }
    if (!s) continue;  // another sender's, or a stream that keeps nothing
    seqs.clear();
    held.clear();
    rtcp::for_each_nacked(f->fci, [&](std::uint16_t seq) { seqs.push_back(seq); });
    std::uint64_t missing = 0, over = 0;
    // A few lost packets are random loss: each goes twice, as a lost resend costs the viewer the
    // wait before it asks again (100 ms for a browser that knows no round-trip time, and a
    // receiver-only browser does not). A longer list is a burst, where more would only lose more.
    const auto asked = s->collect(seqs, seqs.size() <= kTwiceUpTo ? 2 : 1, held, missing, over);
    VLOG_DEBUG(kLogTarget, "NACK of SSRC {} for {} packet(s) from {}: {} held, {} asked again, {} late, oldest {} ms",
               f->media_ssrc, seqs.size(), seqs.empty() ? 0 : seqs.front(), held.size(), asked.again, asked.late,
               asked.oldest_ms);
    const std::uint64_t sent = resend(*s, held);
    resent_.fetch_add(sent, std::memory_order_relaxed);
    not_held_.fetch_add(missing + (held.size() - sent), std::memory_order_relaxed);
    over_limit_.fetch_add(over, std::memory_order_relaxed);
  }
  cursor = parsed->packets();
  for (rtcp::Packet p; cursor.next(p);) {
    if (p.type != rtcp::kTransportFeedback || p.count != rtcp::kFmtTransportCc) continue;
    auto t = rtcp::transport_cc(rtcp::feedback(p)->fci);
    feedbacks_.fetch_add(1, std::memory_order_relaxed);
    // Missing is what did not arrive before a packet that did: the receiver has seen the gap.
    seqs.clear();
    std::size_t arrived = t->received.size();
    while (arrived > 0 && !t->received[arrived - 1]) --arrived;
    for (std::size_t i = 0; i < arrived; ++i)
      if (!t->received[i]) seqs.push_back(static_cast<std::uint16_t>(t->base + i));
    if (seqs.empty()) continue;
    std::vector<std::shared_ptr<Stream>> numbering;
    {
      std::lock_guard lk(m_);
      for (const auto& [ssrc, s] : streams_)
        if (s->numbers()) numbering.push_back(s);
    }
    std::uint64_t sent = 0;
    for (const auto& s : numbering) {
      held.clear();
      s->collect_unasked(seqs, seqs.size() <= kTwiceUpTo ? 2 : 1, held);
      sent += resend(*s, held);
    }
    VLOG_DEBUG(kLogTarget, "Transport feedback for {} packet(s) from {}: {} missing, {} sent again before any NACK",
               t->received.size(), t->base, seqs.size(), sent);
    resent_.fetch_add(sent, std::memory_order_relaxed);
    unasked_.fetch_add(sent, std::memory_order_relaxed);
  }
  return base::ok();
}

NackResponder::Counters NackResponder::counters() const {
  return {resent_.load(std::memory_order_relaxed),     not_held_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed),    unasked_.load(std::memory_order_relaxed),
          over_limit_.load(std::memory_order_relaxed), feedbacks_.load(std::memory_order_relaxed)};
}

base::Result<std::shared_ptr<Interceptor>> NackResponderFactory::new_interceptor(const std::string&) {
  return std::shared_ptr<Interceptor>(std::make_shared<NackResponder>(options_));
}

base::Status register_default_interceptors(MediaEngine& engine, InterceptorRegistry& registry) {
  // The lossy road test's switch: the same run without an answer to loss.
  if (const char* off = std::getenv("VELMORA_NO_NACK_RESPONDER"); off && *off && std::string_view(off) != "0") {
    VLOG_WARN(kLogTarget, "NACK responder disabled by VELMORA_NO_NACK_RESPONDER");
    return base::ok();
  }
  // Video packets carry transport-wide numbers, so that the viewer's transport feedback shows
  // what a lost NACK would have asked for.
  VR_TRY_STATUS(engine.register_header_extension({kTransportCcUri, MediaKind::Video, std::nullopt}));
  registry.add(std::make_shared<NackResponderFactory>());
  return base::ok();
}

}  // namespace rtc
