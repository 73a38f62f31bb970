#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstring>

#include "crypto/fec.h"
#include "crypto/gamestream_media.h"
#include "reception/gamestream_reception.h"

namespace app {
namespace {

// Datagrams with the header the host writes; the "seal" is a 16-byte tag of zeros that the
// test's decrypt strips (a tag of 0xFF fails), so assembly is what is tested here.
QByteArray datagram(std::uint32_t frame, std::uint16_t packet, std::uint16_t count, const QByteArray& payload,
                    std::uint16_t fec = 0, bool key = false, bool multi = false, std::uint32_t ts = 900) {
  namespace gsm = crypto::gamestream;
  QByteArray d(static_cast<qsizetype>(gsm::kVideoHeaderBytes), '\0');
  gsm::write_video_header(reinterpret_cast<std::uint8_t*>(d.data()),
                          gsm::VideoHeader{multi ? gsm::kVideoMultiBlock : std::uint8_t{0},
                                           key ? gsm::kVideoKeyFrame : std::uint8_t{2}, packet, frame, ts, count, fec});
  return d + payload + QByteArray(16, '\0');
}

GsFecReconstruct realFec() {
  return [](int data, int parity, int size, std::uint8_t* shards, const std::uint8_t* present) {
    return crypto::fec::reconstruct(static_cast<std::size_t>(size), static_cast<std::size_t>(data),
                                    static_cast<std::size_t>(parity), shards, present) == 0;
  };
}

// Shards of one FEC block: each data shard is its length (u16 LE) then the bytes, padded.
std::vector<QByteArray> fecShards(const std::vector<QByteArray>& chunks, int parity) {
  int size = 0;
  for (const auto& p : chunks) size = std::max(size, static_cast<int>(p.size()) + 2);
  std::vector<QByteArray> shards;
  for (const auto& p : chunks) {
    QByteArray s(size, '\0');
    const std::uint16_t n = static_cast<std::uint16_t>(p.size());
    std::memcpy(s.data(), &n, 2);
    std::memcpy(s.data() + 2, p.constData(), static_cast<std::size_t>(p.size()));
    shards.push_back(s);
  }
  std::vector<QByteArray> par(static_cast<std::size_t>(parity), QByteArray(size, '\0'));
  std::vector<const std::uint8_t*> in;
  std::vector<std::uint8_t*> out;
  for (auto& s : shards) in.push_back(reinterpret_cast<const std::uint8_t*>(s.constData()));
  for (auto& s : par) out.push_back(reinterpret_cast<std::uint8_t*>(s.data()));
  EXPECT_EQ(crypto::fec::encode(static_cast<std::size_t>(size), chunks.size(), static_cast<std::size_t>(parity),
                                in.data(), out.data()),
            0);
  shards.insert(shards.end(), par.begin(), par.end());
  return shards;
}

struct Rig {
  explicit Rig(GameStreamFrameAssembler::Mode mode = GameStreamFrameAssembler::Mode::worker) {
    GameStreamFrameAssembler::Callbacks cb;
    cb.decrypt = [this](const std::uint8_t*, const std::uint8_t* sealed, std::size_t len, std::uint32_t, std::uint16_t,
                        std::uint8_t* out) {
      ++decrypts;
      if (sealed[len - 1] == 0xFF) return -1;
      std::memcpy(out, sealed, len - 16);
      return static_cast<int>(len - 16);
    };
    cb.reconstruct = realFec();
    cb.deliver = [this](GsAssembledFrame f) { frames.push_back(std::move(f)); };
    cb.requestKeyFrame = [this](const std::string& r) { idr.push_back(QString::fromStdString(r)); };
    a.emplace(mode, std::move(cb));
  }
  void feed(const QByteArray& d, std::int64_t nowUs = 0) {
    a->processDatagram(reinterpret_cast<const std::uint8_t*>(d.constData()), static_cast<std::size_t>(d.size()), nowUs);
  }
  QByteArray bytes(std::size_t i) const {
    return QByteArray(reinterpret_cast<const char*>(frames[i].data->data()),
                      static_cast<qsizetype>(frames[i].data->size()));
  }
  std::optional<GameStreamFrameAssembler> a;
  std::vector<GsAssembledFrame> frames;
  std::vector<QString> idr;
  int decrypts = 0;
};

TEST(GameStreamAssembly, PlainFrameIsDeliveredOnItsOnlyPacket) {
  Rig r;
  r.feed(datagram(1, 0, 1, "hello", 0, true));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.bytes(0), "hello");
  EXPECT_TRUE(r.frames[0].keyFrame);
  EXPECT_EQ(r.frames[0].timestamp, 900u);
  // Too short, a bad index and a failed tag are ignored without loss.
  r.feed(QByteArray(31, '\0'));
  r.feed(datagram(2, 3, 3, "x"));
  QByteArray bad = datagram(3, 0, 1, "y");
  bad[bad.size() - 1] = static_cast<char>(0xFF);
  r.feed(bad);
  EXPECT_EQ(r.a->counters().decryptionFailures, 1);
  EXPECT_EQ(r.a->counters().lost, 0);
}

TEST(GameStreamAssembly, SingleBlockFecCompletesOnAnyTenOfTwelve) {
  std::vector<QByteArray> chunks;
  QByteArray whole;
  for (int i = 0; i < 10; ++i) {
    chunks.push_back(QByteArray(100 + i, static_cast<char>('a' + i)));
    whole += chunks.back();
  }
  const auto shards = fecShards(chunks, 2);
  struct Case {
    std::vector<int> sent;
    int recoveries;
  } cases[] = {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
               {{11, 0, 1, 2, 3, 5, 6, 7, 9, 10}, 1},
               {{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1}};
  for (const auto& c : cases) {
    Rig r;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_TRUE(r.frames.empty());
      r.feed(datagram(5, static_cast<std::uint16_t>(c.sent[i]), 12, shards[static_cast<std::size_t>(c.sent[i])], 10,
                      true));
    }
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.bytes(0), whole);
    EXPECT_EQ(r.a->counters().fecRecoveries, c.recoveries);
  }
}

TEST(GameStreamAssembly, StaleTooOldAndWrappedFrames) {
  Rig r;
  r.feed(datagram(99, 0, 2, "a"));  // stays incomplete
  r.feed(datagram(100, 0, 1, "b"));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.a->bufferedFrames(), 0u);  // 99 went as lost
  ASSERT_EQ(r.idr.size(), 1u);
  EXPECT_EQ(r.idr[0], "incomplete UDP frame 99 (1/2 packets, keyframe=false)");
  r.feed(datagram(100, 0, 1, "c"));
  r.feed(datagram(99, 1, 2, "c"));
  EXPECT_EQ(r.frames.size(), 1u);

  Rig n;
  n.feed(datagram(50, 0, 2, "x"));
  n.feed(datagram(48, 0, 2, "x"));
  n.feed(datagram(47, 0, 2, "x"));
  EXPECT_EQ(n.a->bufferedFrames(), 2u);

  Rig w;
  w.feed(datagram(4294967295u, 0, 1, "x"));
  w.feed(datagram(0, 0, 1, "y"));
  EXPECT_EQ(w.frames.size(), 2u);
}

TEST(GameStreamAssembly, FourthFrameEvictsTheOldestAsLost) {
  Rig r;
  for (std::uint32_t f = 10; f < 14; ++f) r.feed(datagram(f, 0, 2, "x"));
  EXPECT_EQ(r.a->bufferedFrames(), 3u);
  EXPECT_EQ(r.a->counters().incompleteFrames, 1);
  EXPECT_EQ(r.a->counters().lost, 1);
  ASSERT_EQ(r.idr.size(), 1u);
  EXPECT_TRUE(r.idr[0].startsWith("incomplete UDP frame 10 "));

  // Which one is the oldest: the thread goes by frame index, the session path by first sight
  // (the later-inserted on a tie), and the session path first drops frames past their age.
  struct Case {
    GameStreamFrameAssembler::Mode mode;
    std::int64_t seen[3];
    const char* evicted;
  } cases[] = {{GameStreamFrameAssembler::Mode::worker, {0, 0, 0}, "incomplete UDP frame 20 "},
               {GameStreamFrameAssembler::Mode::session, {0, 0, 0}, "incomplete UDP frame 21 "},
               {GameStreamFrameAssembler::Mode::session, {5, 0, 5}, "incomplete UDP frame 22 "}};
  for (const auto& c : cases) {
    Rig s(c.mode);
    const std::uint32_t order[] = {20, 22, 21};
    for (int i = 0; i < 3; ++i) s.feed(datagram(order[i], 0, 2, "x"), c.seen[i]);
    s.feed(datagram(23, 0, 2, "x"), 5);
    ASSERT_EQ(s.idr.size(), 1u);
    EXPECT_TRUE(s.idr[0].startsWith(c.evicted)) << s.idr[0].toStdString();
  }
  Rig aged(GameStreamFrameAssembler::Mode::session);
  aged.feed(datagram(30, 0, 2, "x"), 0);
  aged.feed(datagram(31, 0, 2, "x", 0, true), 0);
  aged.feed(datagram(32, 0, 2, "x"), 150001);  // 30 is past 150 ms, the key frame 31 is not
  EXPECT_EQ(aged.a->bufferedFrames(), 2u);
  ASSERT_EQ(aged.idr.size(), 1u);
  EXPECT_TRUE(aged.idr[0].startsWith("incomplete UDP frame 30 "));
}

TEST(GameStreamAssembly, MultiBlockRefusalsAndMissingBlockExpiry) {
  struct Refused {
    std::uint16_t firstFec, secondFec;
  } refused[] = {{0x0200, 0x0200}, {0x0002, 0x0002}, {0x0102, 0x0203}};
  for (const auto& c : refused) {
    Rig r;
    r.feed(datagram(1, 0, 6, "ab", c.firstFec, false, true));
    if (r.idr.empty()) r.feed(datagram(1, 1, 6, "ab", c.secondFec, false, true));
    EXPECT_EQ(r.a->bufferedFrames(), 0u) << c.firstFec;
    EXPECT_EQ(r.idr.size(), 1u) << c.firstFec;
  }
  // Three blocks of 2 data + 1 parity; block 1 never arrives.
  for (bool key : {false, true}) {
    Rig r;
    for (int block : {0, 2}) {
      auto shards = fecShards({QByteArray("p"), QByteArray("q")}, 1);
      for (int s = 0; s < 2; ++s)
        r.feed(datagram(7, static_cast<std::uint16_t>(block << 9 | s), 9, shards[static_cast<std::size_t>(s)], 0x0102,
                        key, true));
    }
    EXPECT_TRUE(r.frames.empty());
    const std::int64_t limit = key ? 500000 : 150000;
    r.a->expire(limit);
    EXPECT_EQ(r.a->bufferedFrames(), 1u);
    r.a->expire(limit + 1);
    EXPECT_EQ(r.a->bufferedFrames(), 0u);
    EXPECT_EQ(r.a->counters().lost, 5);
  }
}

// FEC headers that contradict the block's first shard or the frame's first datagram are the
// sender's fault: the frame goes as malformed, once however many of its datagrams follow, with a
// key-frame request, and nothing counts as lost or incomplete (loss would derate the stream).
TEST(GameStreamAssembly, MalformedFecHeadersAreCountedAsMalformedNotAsLoss) {
  Rig r;
  auto shards = fecShards({QByteArray("p"), QByteArray("q")}, 1);
  // A block of 2 + 1 whose next shard says 3 + 2.
  r.feed(datagram(1, 0, 6, shards[0], 0x0102, false, true));
  r.feed(datagram(1, 1, 6, shards[1], 0x0203, false, true));
  for (std::uint16_t i = 2; i < 6; ++i) r.feed(datagram(1, i, 6, shards[0], 0x0102, false, true));
  // One frame, two packet counts; then a block larger than the frame.
  r.feed(datagram(2, 0, 3, "ab"));
  r.feed(datagram(2, 1, 4, "cd"));
  r.feed(datagram(2, 2, 3, "ef"));
  r.feed(datagram(3, 0, 2, "gh", 0x0203, false, true));
  EXPECT_EQ(r.a->bufferedFrames(), 0u);
  EXPECT_EQ(r.a->counters().malformedFrames, 3);
  EXPECT_EQ(r.a->counters().lost, 0);
  EXPECT_EQ(r.a->counters().incompleteFrames, 0);
  ASSERT_EQ(r.idr.size(), 3u);
  EXPECT_EQ(r.idr[0], "malformed FEC header in UDP frame 1");
  // The stream goes on.
  r.feed(datagram(4, 0, 1, "ok", 0, true));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.bytes(0), "ok");
}

TEST(GameStreamAssembly, LengthPrefixBeyondTheShardDiscards) {
  Rig r;
  auto shards = fecShards({QByteArray("abcd"), QByteArray("efgh")}, 1);
  shards[1][0] = 5;  // 2 + 5 > 6
  r.feed(datagram(3, 0, 3, shards[0], 2));
  r.feed(datagram(3, 1, 3, shards[1], 2));
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.a->counters().incompleteFrames, 1);
}

// A full block of 213 data and 43 parity shards (256 in all), 43 data shards lost.
TEST(GameStreamAssembly, TwoHundredFiftySixShardBlockIsRepaired) {
  std::vector<QByteArray> chunks;
  QByteArray whole;
  for (int i = 0; i < 213; ++i) {
    chunks.push_back(QByteArray(40, static_cast<char>(i)));
    whole += chunks.back();
  }
  auto shards = fecShards(chunks, 43);
  Rig r;
  for (int s = 43; s < 256; ++s)
    r.feed(datagram(9, static_cast<std::uint16_t>(s), 256, shards[static_cast<std::size_t>(s)], 43u << 8 | 213u, true,
                    true));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.bytes(0), whole);
  EXPECT_EQ(r.a->counters().fecRecoveries, 1);
}

// Packets land in slots sized by the first that came: later, longer ones and any order still
// give the frame's bytes; FEC shards of unequal length or under 2 bytes lose the frame.
TEST(GameStreamAssembly, PacketStorageOrderAndLengths) {
  {
    Rig r;
    for (int p : {2, 0, 1})
      r.feed(datagram(4, static_cast<std::uint16_t>(p), 3, QByteArray("aaaaa\0bbbbbbb\0cc", 17).split('\0')[p]));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.bytes(0), "aaaaabbbbbbbcc");
  }
  struct Refused {
    const char* what;
    std::vector<QByteArray> shards;
  } refused[] = {{"unequal shards", {QByteArray("\x01\x00x", 3), QByteArray("\x01\x00yz", 4)}},
                 {"one-byte shards", {QByteArray("\x00", 1), QByteArray("\x00", 1)}}};
  for (const auto& c : refused) {
    Rig r;
    for (int i = 0; i < 2; ++i)
      r.feed(datagram(6, static_cast<std::uint16_t>(i), 3, c.shards[static_cast<std::size_t>(i)], 2));
    EXPECT_TRUE(r.frames.empty()) << c.what;
    EXPECT_EQ(r.a->counters().incompleteFrames, 1) << c.what;
  }
}

// A packet already held is dropped before it is decrypted; one whose header disagrees with its
// frame's is still opened first, so only an authentic one can discard the frame.
TEST(GameStreamAssembly, DuplicateGoesBeforeDecryption) {
  const auto fec = fecShards({QByteArray("ab"), QByteArray("cd")}, 1);
  struct Case {
    const char* what;
    QByteArray first, again;
  } cases[] = {
      {"plain", datagram(3, 0, 2, "x"), datagram(3, 0, 2, "x")},
      {"single block", datagram(3, 1, 3, fec[1], 2), datagram(3, 1, 3, fec[1], 2)},
      {"multi-block", datagram(3, 2, 3, fec[2], 0x0102, false, true), datagram(3, 2, 3, fec[2], 0x0102, false, true)}};
  for (const auto& c : cases) {
    Rig r;
    r.feed(c.first);
    r.feed(c.again);
    EXPECT_EQ(r.decrypts, 1) << c.what;
    EXPECT_EQ(r.a->counters().packets, 1) << c.what;
    EXPECT_EQ(r.a->bufferedFrames(), 1u) << c.what;
    EXPECT_TRUE(r.idr.empty()) << c.what;
  }
  Rig r;
  r.feed(datagram(3, 0, 2, "x"));
  QByteArray forged = datagram(3, 0, 2, "x", 0, false, false, 901);  // another timestamp
  forged[forged.size() - 1] = static_cast<char>(0xFF);
  r.feed(forged);
  EXPECT_EQ(r.a->bufferedFrames(), 1u);
  EXPECT_EQ(r.a->counters().decryptionFailures, 1);
  r.feed(datagram(3, 0, 2, "x", 0, false, false, 901));
  EXPECT_EQ(r.a->bufferedFrames(), 0u);
  EXPECT_EQ(r.idr.size(), 1u);
}

// A frame holding nearly 32 MiB; the next shard needs room. A valid one evicts the frame, an
// invalid one is refused first and evicts nothing.
TEST(GameStreamAssembly, ByteLimitEvictsOnlyForAValidShard) {
  const QByteArray packet(2048, 'p');
  for (bool valid : {true, false}) {
    Rig r;
    for (int i = 0; i < 16383; ++i) r.feed(datagram(1, static_cast<std::uint16_t>(i), 16384, packet));
    ASSERT_EQ(r.a->bufferedBytes(), 16383u * 2048u);
    const std::uint16_t fecField = valid ? 0x0102 : 0x0100;  // no data shards
    r.feed(datagram(2, 0, 3, QByteArray(2049, 's'), fecField, false, true));
    EXPECT_EQ(r.a->counters().incompleteFrames, valid ? 1 : 0) << valid;
    EXPECT_EQ(r.a->counters().malformedFrames, valid ? 0 : 1) << valid;
    ASSERT_EQ(r.idr.size(), 1u) << valid;
    EXPECT_TRUE(r.idr[0].startsWith(valid ? "incomplete UDP frame 1 " : "malformed FEC header in UDP frame 2"))
        << valid;
    EXPECT_EQ(r.a->bufferedBytes(), valid ? 2049u : 16383u * 2048u) << valid;
  }
}

// A multi-block frame's blocks take room for all their shards when their first arrives: one
// shard of 60000 bytes in each of three blocks of 255 declares 46 MB, past the byte limit, and
// loses the frame. (The session path reads datagrams of up to 64 KiB.)
TEST(GameStreamAssembly, MultiBlockStorageKeepsToTheByteLimit) {
  Rig r(GameStreamFrameAssembler::Mode::session);
  const QByteArray shard(60000, 's');
  const std::uint16_t fecField = 200 | 55 << 8;
  for (std::uint16_t block = 0; block < 2; ++block)
    r.feed(datagram(1, static_cast<std::uint16_t>(block << 9), 16384, shard, fecField, true, true));
  ASSERT_EQ(r.a->bufferedFrames(), 1u);
  r.feed(datagram(1, 2 << 9, 16384, shard, fecField, true, true));
  EXPECT_EQ(r.a->bufferedFrames(), 0u);
  EXPECT_EQ(r.a->bufferedBytes(), 0u);
  ASSERT_EQ(r.idr.size(), 1u);
  EXPECT_TRUE(r.idr[0].startsWith("incomplete UDP frame 1 (2/16384 packets")) << r.idr[0].toStdString();
}

GameStreamVideoHandoffFrame frame(std::uint32_t index, bool key = false) {
  return GameStreamVideoHandoffFrame{nullptr, index, 0, key, 1, 0};
}

TEST(GameStreamHandoffGate, ChainBreaksAndRecoveries) {
  {  // P-frames before the first key frame: one request for the whole run.
    GameStreamVideoHandoffGate g;
    auto u = g.offer(frame(1));
    EXPECT_EQ(u.dropped, 1);
    EXPECT_EQ(u.droppedAtBreak, 1);
    EXPECT_TRUE(u.requestKeyFrame);
    u = g.offer(frame(2));
    EXPECT_EQ(u.dropped, 1);
    EXPECT_FALSE(u.requestKeyFrame);
    u = g.offer(frame(3, true));
    ASSERT_TRUE(u.dispatch);
    EXPECT_EQ(u.dispatch->frame.frameIndex, 3u);
  }
  {  // A key frame behind five queued frames drops them and waits for the acknowledgement.
    GameStreamVideoHandoffGate g;
    auto first = g.offer(frame(10, true));
    for (std::uint32_t i = 11; i < 16; ++i) EXPECT_FALSE(g.offer(frame(i)).dispatch);
    auto u = g.offer(frame(16, true));
    EXPECT_EQ(u.dropped, 5);
    EXPECT_EQ(u.droppedAtBreak, 0);
    EXPECT_FALSE(u.dispatch);
    EXPECT_EQ(g.acknowledge(first.dispatch->id + 7, true).dispatch.has_value(), false);  // not the one in flight
    u = g.acknowledge(first.dispatch->id, true);
    ASSERT_TRUE(u.dispatch);
    EXPECT_EQ(u.dispatch->frame.frameIndex, 16u);
  }
  {  // A gap: the queue goes with frame 11, one key-frame request.
    GameStreamVideoHandoffGate g;
    g.offer(frame(8, true));
    g.offer(frame(9));
    auto u = g.offer(frame(11));
    EXPECT_EQ(u.dropped, 2);
    EXPECT_EQ(u.droppedAtBreak, 2);  // reception's break, not the session falling behind
    EXPECT_TRUE(u.requestKeyFrame);
  }
  {  // 72 queued: the next consecutive P-frame drops all 73.
    GameStreamVideoHandoffGate g;
    g.offer(frame(0, true));
    for (std::uint32_t i = 1; i <= 72; ++i) g.offer(frame(i));
    EXPECT_EQ(g.queued(), 72u);
    auto u = g.offer(frame(73));
    EXPECT_EQ(u.dropped, 73);
    EXPECT_EQ(u.droppedAtBreak, 0);
    EXPECT_TRUE(u.requestKeyFrame);
  }
  {  // A refusal with P, P, K, P queued: two dropped, the key frame goes.
    // Rebuild P, P, K, P behind the one in flight.
    GameStreamVideoHandoffGate h;
    auto f = h.offer(frame(20, true));
    h.acknowledge(f.dispatch->id, true);
    auto second = h.offer(frame(21));
    h.offer(frame(22));
    h.offer(frame(23));
    h.offer(frame(24, true));  // a key frame empties the queue first
    auto u = h.acknowledge(second.dispatch->id, false);
    ASSERT_TRUE(u.dispatch);
    EXPECT_EQ(u.dispatch->frame.frameIndex, 24u);
  }
  EXPECT_TRUE(isGameStreamVideoHandoffStale(600000, 0));
  EXPECT_FALSE(isGameStreamVideoHandoffStale(500000, 0));
}

}  // namespace
}  // namespace app
