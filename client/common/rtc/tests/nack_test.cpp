// Reading RTCP that nobody vouches for, and the NACK responder's answers to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rtc/nack.h"
#include "rtc/rtcp.h"
#include "test_support/rtcp.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using namespace test_support::rtcp;

TEST(RtcpCompound, RefusesWhatWouldBeReadPastItsEnd) {
  Bytes padded = receiver_report();
  padded[0] |= 0x20;
  padded.insert(padded.end(), {0, 0, 0, 4});
  padded[3] = 2;
  Bytes bad_pad = padded;
  bad_pad.back() = 9;  // more padding than the body has
  Bytes pad_first = padded + pli(1);
  Bytes v1 = receiver_report();
  v1[0] = 0x40;
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
  } cases[] = {
      {"a receiver report", receiver_report(), true},
      {"reduced size: a NACK alone", nack(5, {{1, 0}}), true},
      {"a compound of three", receiver_report() + nack(5, {{1, 0}}) + pli(5), true},
      {"padding on the last packet", padded, true},
      {"nothing", {}, false},
      {"three bytes", {0x80, 201, 0}, false},
      {"version 1", v1, false},
      {"length past the end", packet(0, rtcp::kReceiverReport, {1, 2, 3, 4}, 2), false},
      {"trailing bytes after the last packet", receiver_report() + Bytes{0x80, 201}, false},
      {"padding longer than the body", bad_pad, false},
      {"padding before the last packet", pad_first, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rtcp::Compound::parse(c.data).ok(), c.ok) << c.what;

  auto parsed = rtcp::Compound::parse(padded);
  ASSERT_TRUE(parsed.ok());
  auto cursor = parsed->packets();
  rtcp::Packet p;
  ASSERT_TRUE(cursor.next(p));
  EXPECT_EQ(p.type, rtcp::kReceiverReport);
  EXPECT_EQ(p.body.size(), 4u) << "the padding is not part of the body";
  EXPECT_FALSE(cursor.next(p));
}

TEST(RtcpFeedback, KeyFrameRequestsNameTheirSender) {
  Bytes pli_with_fci = pli(7);
  pli_with_fci[3] = 3;
  pli_with_fci.insert(pli_with_fci.end(), {0, 0, 0, 0});
  struct Case {
    const char* what;
    Bytes data;
    rtcp::KeyFrameRequest want;
  } cases[] = {
      {"PLI for us", receiver_report() + pli(7), rtcp::KeyFrameRequest::pli},
      {"PLI for another sender", receiver_report() + pli(8), rtcp::KeyFrameRequest::none},
      {"FIR with an entry for us", fir(7), rtcp::KeyFrameRequest::fir},
      {"FIR for another sender", fir(9), rtcp::KeyFrameRequest::none},
      {"a PLI with an FCI is malformed", pli_with_fci, rtcp::KeyFrameRequest::none},
      {"a NACK is no key-frame request", nack(7, {{1, 0}}), rtcp::KeyFrameRequest::none},
      {"a compound that does not parse", pli(7) + Bytes{0x80}, rtcp::KeyFrameRequest::none},
  };
  for (const auto& c : cases) EXPECT_EQ(rtcp::key_frame_request(c.data, 7), c.want) << c.what;
}

TEST(RtcpTransportCc, ReadsEachChunkFormAndRefusesWhatRunsPastItsEnd) {
  const auto fci = [](std::uint16_t base, std::uint16_t count, const std::vector<std::uint16_t>& chunks,
                      std::size_t deltas) {
    Bytes b{static_cast<std::uint8_t>(base >> 8),
            static_cast<std::uint8_t>(base),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            0,
            0,
            1,
            0};
    for (auto c : chunks) b.insert(b.end(), {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
    b.insert(b.end(), deltas, 4);
    return b;
  };
  struct Case {
    const char* what;
    Bytes fci;
    std::vector<bool> received;  // empty: refused
  } cases[] = {
      {"two-bit statuses", transport_cc_fci(7, {1, 0, 2, 1}), {true, false, true, true}},
      {"a run of arrivals, a run of losses",
       fci(7, 8, {0x2000 | 5, 0x0000 | 3}, 5),
       {true, true, true, true, true, false, false, false}},
      {"one-bit statuses, the chunk's rest unused", fci(7, 3, {0x8000 | 0x2800}, 2), {true, false, true}},
      {"a run longer than the count", fci(7, 2, {0x2000 | 100}, 2), {true, true}},
      {"too short", Bytes{0, 7, 0, 1, 0, 0, 0}, {}},
      {"chunks run past the end", fci(7, 20, {0xC000 | 0x1555}, 7), {}},
      {"deltas run past the end", fci(7, 2, {0x4000 | 2}, 3), {}},
      {"a reserved status in a run", fci(7, 2, {0x6000 | 2}, 0), {}},
      {"a reserved status in two-bit statuses", fci(7, 1, {0xC000 | 0x3000}, 0), {}},
  };
  for (const auto& c : cases) {
    auto t = rtcp::transport_cc(c.fci);
    EXPECT_EQ(t.ok(), !c.received.empty()) << c.what;
    if (!t.ok()) continue;
    EXPECT_EQ(t->base, 7) << c.what;
    EXPECT_EQ(t->received, c.received) << c.what;
  }
  // The feedback check refuses the compound that carries a broken one.
  const Bytes bytes = transport_cc(1, fci(7, 40, {0xC000, 0xC000}, 0));
  auto broken = rtcp::Compound::parse(bytes);
  ASSERT_TRUE(broken.ok());
  rtcp::Packet p;
  auto cursor = broken->packets();
  ASSERT_TRUE(cursor.next(p));
  EXPECT_FALSE(rtcp::feedback(p).ok());
}

struct Sent {
  std::uint16_t seq;
  std::uint32_t ssrc;
  bool resend;
  Bytes header;
  const std::uint8_t* payload;
  int transport_seq;  // -1: none
  int mark;           // the playout-delay mark's last byte; -1: none
};

constexpr std::uint8_t kTransportCcId = 5;

// How the end of the chain treats the room in front of a pooled payload.
enum class Room {
  untouched,  // the responder writes the header there itself
  claimed,    // the header goes there, as the transport end puts it
  other,      // another header goes there (as after a later writer changed the packet)
};

int mark_of(const rtp::Header& h) {
  const rtp::Extension* e = h.get_extension(3);
  return e && e->payload.size() == 3 ? e->payload[2] : -1;
}

struct RecordingWriter : RtpWriter {
  std::mutex m;
  std::vector<Sent> sent;
  Room room = Room::untouched;
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
    Bytes header(p.header.marshal_size());
    p.header.marshal_to(header.data());
    if (rtp::PayloadBlock* b = p.payload.block();
        room != Room::untouched && b && header.size() <= b->headroom && !b->header_claimed.exchange(true)) {
      std::uint8_t* at = b->bytes.data() + b->headroom - header.size();
      std::memcpy(at, header.data(), header.size());
      if (room == Room::other) at[1] ^= 0x01;  // the payload type
    }
    std::lock_guard lk(m);
    const rtp::Extension* t = p.header.get_extension(kTransportCcId);
    sent.push_back({p.header.sequence_number, p.header.ssrc, a.count(kAttributeResend) > 0, header,
                    p.payload_bytes().data(), t && t->payload.size() == 2 ? t->payload[0] << 8 | t->payload[1] : -1,
                    mark_of(p.header)});
    return p.payload_bytes().size();
  }
  std::vector<std::uint16_t> resent() {
    std::lock_guard lk(m);
    std::vector<std::uint16_t> out;
    for (const auto& s : sent)
      if (s.resend) out.push_back(s.seq);
    return out;
  }
};

constexpr std::uint32_t kSsrc = 0x11112222;

class NackResponderTest : public ::testing::Test {
 protected:
  void bind(NackResponder::Options o = {}, bool transport_cc = false) {
    responder = std::make_shared<NackResponder>(o);
    StreamInfo info;
    info.ssrc = kSsrc;
    info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}};
    if (transport_cc) info.rtp_header_extensions = {{kPlayoutDelayUri, 3}, {kTransportCcUri, kTransportCcId}};
    chain = responder->bind_local_stream(info, transport);
  }
  // Packets seq, seq + 1, ... in frames of 10 (one RTP timestamp each), each payload its own
  // pooled block as the packetizer lends it; with `frames`, each frame announced before its
  // first packet and its last marked, as the packetizer writes them.
  void write(std::uint16_t seq, int n) {
    for (int i = 0; i < n; ++i, ++seq) {
      const bool first = frame % 10 == 0, last = frame % 10 == 9 || i + 1 == n;
      if (frames && (first || i == 0))
        chain->will_write(static_cast<std::size_t>(std::min<std::uint64_t>(n - i, 10 - frame % 10)));
      auto block = std::make_shared<rtp::PayloadBlock>();
      block->bytes.assign(64 + 100, static_cast<std::uint8_t>(seq));
      block->headroom = 64;
      blocks.push_back(block);
      rtp::Packet p;
      p.header.payload_type = 125;
      p.header.ssrc = kSsrc;
      p.header.sequence_number = seq;
      p.header.timestamp = static_cast<std::uint32_t>(frame / 10 * 1499);
      p.header.marker = frames && last;
      // A varying mark changes each frame, so the numbered header's shape is kept but not its bytes.
      const std::uint8_t mark[3] = {0, 0, varying ? static_cast<std::uint8_t>(frame / 10) : std::uint8_t{0}};
      if (marks) {
        ASSERT_TRUE(p.header.set_extension(3, mark).ok());
      }
      ++frame;
      p.payload.lend(*block);
      ASSERT_TRUE(chain->write(p, {}).ok());
    }
  }
  base::PausedClock clock;
  std::shared_ptr<RecordingWriter> transport = std::make_shared<RecordingWriter>();
  std::shared_ptr<NackResponder> responder;
  std::shared_ptr<RtpWriter> chain;
  std::vector<std::shared_ptr<rtp::PayloadBlock>> blocks;
  std::uint64_t frame = 0;
  bool frames = false;
  bool marks = true;  // a header extension of the packet's own
  bool varying = false;
  void go(const struct Way& way);
};

// The ways a packet goes down the chain and comes back to the responder.
struct Way {
  const char* what;
  bool frames;
  bool marks;
  Room room;
  bool varying = false;  // the extension's value changes from frame to frame
};
constexpr Way kWays[] = {
    {"packets one by one", false, true, Room::untouched},
    {"frames as the packetizer writes them, the header put in by the transport end", true, false, Room::claimed},
    {"frames with an extension of their own, the header put in by the transport end", true, true, Room::claimed},
    {"frames as the packetizer writes them, another header in the room", true, false, Room::other},
    {"frames with an extension of their own, another header in the room", true, true, Room::other},
    {"frames with an extension whose value changes, the header written by the responder", true, true, Room::untouched,
     true},
};
void NackResponderTest::go(const Way& way) {
  frames = way.frames;
  marks = way.marks;
  varying = way.varying;
  transport->room = way.room;
}

TEST_F(NackResponderTest, ResendsWhatItHoldsUnchangedAndSkipsTheRest) {
  auto seqs = [](std::uint16_t from, int n) {
    std::vector<std::uint16_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint16_t>(from + i));
    return v;
  };
  struct Case {
    const char* what;
    std::uint16_t first;  // packets first .. first + 199 are written
    Bytes rtcp;
    std::vector<std::uint16_t> resent;
    std::uint64_t not_held;
    bool dropped;
  } cases[] = {
      {"one held packet", 100, receiver_report() + nack(kSsrc, {{150, 0}}), {150}, 0, false},
      {"before the first and after the last", 100, nack(kSsrc, {{99, 0}, {300, 0}}), {}, 2, false},
      {"a bitmask naming 17 packets", 100, nack(kSsrc, {{120, 0xFFFF}}), seqs(120, 17), 0, false},
      {"some held, some not", 100, nack(kSsrc, {{298, 0x0007}}), {298, 299}, 2, false},
      {"sequence numbers across the wrap", 65500, nack(kSsrc, {{65534, 0x0007}}), {65534, 65535, 0, 1}, 0, false},
      {"another sender's NACK", 100, nack(0x33334444, {{150, 0}}), {}, 0, false},
      {"a NACK without FCI", 100, packet(rtcp::kFmtGenericNack, rtcp::kTransportFeedback, Bytes(8, 0)), {}, 0, true},
      {"truncated FCI",
       100,
       packet(rtcp::kFmtGenericNack, rtcp::kTransportFeedback, nack_body(kSsrc, {{150, 0}}), 5),
       {},
       0,
       true},
      {"oversized FCI",
       100,
       nack(kSsrc, std::vector<std::pair<std::uint16_t, std::uint16_t>>(rtcp::kMaxFciEntries + 1, {150, 0})),
       {},
       0,
       true},
      {"a good NACK beside a broken PLI",
       100,
       nack(kSsrc, {{150, 0}}) + pli(kSsrc) + Bytes{0x81, 206, 0, 1, 0, 0, 0, 1},
       {},
       0,
       true},
  };
  for (const Way& way : kWays)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(way.what);
      go(way);
      transport->sent.clear();
      blocks.clear();
      bind();
      write(c.first, 200);
      const auto st = responder->on_rtcp(c.rtcp);
      EXPECT_EQ(st.ok(), !c.dropped);
      // Newest first (never two in rising order one after the other, which a browser reads as a
      // restarted stream); up to 8 go twice, each copy beside the other; more, once.
      std::vector<std::uint16_t> want;
      for (auto it = c.resent.rbegin(); it != c.resent.rend(); ++it)
        want.insert(want.end(), c.resent.size() <= 8 ? 2 : 1, *it);
      EXPECT_EQ(transport->resent(), want);
      const auto n = responder->counters();
      EXPECT_EQ(n.resent, c.resent.size());
      EXPECT_EQ(n.not_held, c.not_held);
      EXPECT_EQ(n.rtcp_dropped, c.dropped ? 1u : 0u);
      // Sent again as it went out the first time: the same header bytes, the same payload memory.
      for (const auto& again : transport->sent) {
        if (!again.resend) continue;
        const Sent& first = transport->sent[static_cast<std::uint16_t>(again.seq - c.first)];
        EXPECT_EQ(first.seq, again.seq);
        EXPECT_EQ(again.ssrc, kSsrc);
        EXPECT_EQ(again.header, first.header);
        // Another header in the room: what went down the chain is kept, as a copy.
        EXPECT_EQ(again.payload == first.payload, way.room != Room::other);
      }
    }
}

TEST_F(NackResponderTest, KeepsAtLeastASecondAndAtLeast1024PacketsThenGivesTheBlocksBack) {
  NackResponder::Options o;
  o.max_packets = 4096;
  bind(o);
  // 3000 packets within one second: all kept, beyond the 1024.
  write(0, 3000);
  ASSERT_TRUE(responder->on_rtcp(nack(kSsrc, {{0, 0}, {2999, 0}})).ok());
  EXPECT_EQ(transport->resent(), (std::vector<std::uint16_t>{2999, 2999, 0, 0}));
  // 2 s later the old ones go, as far as the 1024 newest.
  clock.advance(2s);
  write(3000, 10);
  transport->sent.clear();
  ASSERT_TRUE(responder->on_rtcp(nack(kSsrc, {{1985, 0}, {1986, 0}, {3009, 0}})).ok());
  EXPECT_EQ(transport->resent(), (std::vector<std::uint16_t>{3009, 3009, 1986, 1986})) << "1024 kept: 1986 to 3009";
  EXPECT_EQ(blocks[1985].use_count(), 1) << "a packet let go of gives its block back to the pool";
  EXPECT_GT(blocks[1986].use_count(), 1);
  // Beyond the most it keeps, the oldest goes whatever its age.
  write(3010, 4096);
  transport->sent.clear();
  ASSERT_TRUE(responder->on_rtcp(nack(kSsrc, {{3009, 0}, {3010, 0}})).ok());
  EXPECT_EQ(transport->resent(), (std::vector<std::uint16_t>{3010, 3010}));
  // Unbound, it holds nothing.
  StreamInfo info;
  info.ssrc = kSsrc;
  responder->unbind_local_stream(info);
  EXPECT_EQ(blocks.back().use_count(), 1);
}

// Transport feedback stands in for a lost NACK: what it shows missing and nothing has asked for
// goes again, as it went the first time.
TEST_F(NackResponderTest, ResendsWhatTransportFeedbackShowsMissingAndNoNackAskedFor) {
  struct Case {
    const char* what;
    int skip;  // packets written (and numbered) before the 200 looked at
    std::vector<Bytes> rtcp;
    std::vector<std::uint16_t> resent;  // the sequence numbers in the order sent
    std::uint64_t unasked, over_limit;
  } cases[] = {
      {"missing, not asked for: twice",
       0,
       {transport_cc(kSsrc, transport_cc_fci(10, {1, 0, 1, 0, 2}))},
       {113, 113, 111, 111},
       2,
       0},
      {"missing after the last arrival: not yet known lost",
       0,
       {transport_cc(kSsrc, transport_cc_fci(10, {1, 1, 0, 0}))},
       {},
       0,
       0},
      {"asked for by a NACK first, in the same compound",
       0,
       {nack(kSsrc, {{111, 0}}) + transport_cc(kSsrc, transport_cc_fci(10, {1, 0, 1}))},
       {111, 111},
       0,
       0},
      {"shown missing twice: sent once over",
       0,
       {transport_cc(kSsrc, transport_cc_fci(10, {1, 0, 1})), transport_cc(kSsrc, transport_cc_fci(10, {1, 0, 1}))},
       {111, 111},
       1,
       0},
      {"numbers no packet held has", 0, {transport_cc(kSsrc, transport_cc_fci(400, {0, 0, 1}))}, {}, 0, 0},
      {"numbers across the wrap",
       65436,
       {transport_cc(kSsrc, transport_cc_fci(65534, {0, 0, 0, 1}))},
       {200, 200, 199, 199, 198, 198},
       3,
       0},
      {"a burst of 9: once",
       0,
       {transport_cc(kSsrc, transport_cc_fci(10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))},
       {118, 117, 116, 115, 114, 113, 112, 111, 110},
       9,
       0},
      {"then NACKed: up to four sends in all",
       0,
       {transport_cc(kSsrc, transport_cc_fci(10, {1, 0, 1})), nack(kSsrc, {{111, 0}}), nack(kSsrc, {{111, 0}})},
       {111, 111, 111, 111},
       1,
       1},
      {"NACKed three times: four sends",
       0,
       {nack(kSsrc, {{111, 0}}), nack(kSsrc, {{111, 0}}), nack(kSsrc, {{111, 0}})},
       {111, 111, 111, 111},
       0,
       1},
  };
  for (const Way& way : kWays)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(way.what);
      go(way);
      transport->sent.clear();
      blocks.clear();
      bind({}, true);
      if (c.skip) {
        write(static_cast<std::uint16_t>(100 - c.skip), c.skip);
        transport->sent.clear();
        blocks.clear();
      }
      const std::uint64_t first = frame;
      write(100, 200);
      // Each packet numbered in turn, its other extensions kept.
      for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(transport->sent[i].transport_seq, (c.skip + i) & 0xFFFF);
        const int mark = way.varying ? static_cast<std::uint8_t>((first + i) / 10) : 0;
        ASSERT_EQ(transport->sent[i].mark, way.marks ? mark : -1);
      }
      for (const auto& r : c.rtcp) EXPECT_TRUE(responder->on_rtcp(r).ok());
      EXPECT_EQ(transport->resent(), c.resent);
      const auto n = responder->counters();
      EXPECT_EQ(n.unasked, c.unasked);
      EXPECT_EQ(n.over_limit, c.over_limit);
      EXPECT_EQ(n.rtcp_dropped, 0u);
      for (const auto& again : transport->sent) {
        if (!again.resend) continue;
        const Sent& first = transport->sent[static_cast<std::uint16_t>(again.seq - 100)];
        EXPECT_EQ(again.header, first.header) << "sent again unchanged, its transport number too";
        EXPECT_EQ(again.payload == first.payload, way.room != Room::other);
      }
    }
}

// A packet whose header cannot take the number (an extension profile of its own) goes without
// one and takes none: the numbers stay unbroken, and feedback still names the right packets.
TEST_F(NackResponderTest, APacketThatCannotBeNumberedTakesNoNumber) {
  bind({}, true);
  write(100, 5);
  auto block = std::make_shared<rtp::PayloadBlock>();
  block->bytes.assign(64 + 100, 105);
  block->headroom = 64;
  rtp::Packet raw;
  raw.header.ssrc = kSsrc;
  raw.header.sequence_number = 105;
  raw.header.extension = true;
  raw.header.extension_profile = 0x1234;
  raw.header.extensions = {{0, {1, 2, 3, 4}}};
  raw.payload.lend(*block);
  ASSERT_TRUE(chain->write(raw, {}).ok());
  write(106, 5);
  std::vector<int> numbers;
  for (const auto& sent : transport->sent) numbers.push_back(sent.transport_seq);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(responder->on_rtcp(transport_cc(kSsrc, transport_cc_fci(4, {0, 0, 1}))).ok());
  EXPECT_EQ(transport->resent(), (std::vector<std::uint16_t>{106, 106, 104, 104}));
}

// The connection's transport-wide numbers are set aside a frame at a time. With two streams
// writing frames between each other's packets, and frames that turn out shorter than announced,
// every number still goes out once, each stream's rise in the order written, and feedback finds
// the packet of the right stream.
TEST_F(NackResponderTest, FramesOfTwoStreamsNumberTheConnectionUnbroken) {
  constexpr std::uint32_t kOther = 0x33334444;
  bind({}, true);
  StreamInfo info;
  info.ssrc = kOther;
  info.rtcp_feedback = {{"nack", ""}};
  info.rtp_header_extensions = {{kTransportCcUri, kTransportCcId}};
  auto other = responder->bind_local_stream(info, transport);
  std::uint16_t seqs[2] = {100, 500};
  auto send = [&](int stream, int n, bool last) {
    for (int i = 0; i < n; ++i) {
      auto block = std::make_shared<rtp::PayloadBlock>();
      block->bytes.assign(64 + 100, 7);
      block->headroom = 64;
      blocks.push_back(block);
      rtp::Packet p;
      p.header.payload_type = 125;
      p.header.ssrc = stream ? kOther : kSsrc;
      p.header.sequence_number = seqs[stream]++;
      p.header.timestamp = seqs[stream] / 8;
      p.header.marker = last && i + 1 == n;
      p.payload.lend(*block);
      ASSERT_TRUE((stream ? other : chain)->write(p, {}).ok());
    }
  };
  chain->will_write(4);
  send(0, 2, false);
  other->will_write(3);
  send(1, 3, true);
  send(0, 2, true);
  chain->will_write(5);  // only 3 come
  send(0, 3, true);
  other->will_write(2);
  send(1, 2, true);
  send(0, 1, false);  // unannounced
  chain->will_write(3);
  send(0, 3, true);
  send(1, 1, false);
  std::vector<int> numbers, last(2, -1);
  for (const auto& sent : transport->sent) {
    const int stream = sent.ssrc == kOther;
    EXPECT_GT(sent.transport_seq, last[stream]) << "seq " << sent.seq;
    last[stream] = sent.transport_seq;
    numbers.push_back(sent.transport_seq);
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> all(numbers.size());
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(numbers, all);
  // Each number missing between two that arrived: its own packet goes again.
  for (int t = 1; t + 1 < static_cast<int>(all.size()); ++t) {
    transport->sent.erase(
        std::remove_if(transport->sent.begin(), transport->sent.end(), [](const Sent& x) { return x.resend; }),
        transport->sent.end());
    const auto it = std::find_if(transport->sent.begin(), transport->sent.end(),
                                 [&](const Sent& x) { return x.transport_seq == t; });
    ASSERT_NE(it, transport->sent.end());
    const Sent want = *it;
    ASSERT_TRUE(
        responder->on_rtcp(transport_cc(kSsrc, transport_cc_fci(static_cast<std::uint16_t>(t - 1), {1, 0, 1}))).ok());
    std::vector<std::pair<std::uint32_t, std::uint16_t>> again;
    for (const auto& x : transport->sent)
      if (x.resend) again.emplace_back(x.ssrc, x.seq);
    EXPECT_EQ(again, (std::vector<std::pair<std::uint32_t, std::uint16_t>>(2, {want.ssrc, want.seq})))
        << "number " << t;
  }
}

TEST_F(NackResponderTest, AStreamWithoutNackIsLeftAlone) {
  NackResponder r;
  StreamInfo info;
  info.ssrc = 5;
  info.rtcp_feedback = {{"nack", "pli"}};
  std::shared_ptr<RtpWriter> w = transport;
  EXPECT_EQ(r.bind_local_stream(info, w), w);
}

}  // namespace
}  // namespace rtc
