#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core.h"
#include "packetizer.h"
#include "rtc/nack.h"

namespace rtc::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  b[0] = header;
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Bytes annex_b(const std::vector<Bytes>& nals, bool short_codes = false) {
  Bytes out;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    if (!(short_codes && i > 0)) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nals[i].begin(), nals[i].end());
  }
  return out;
}

// Packetizes, numbers the packets as a sender does and feeds them to the assembler.
std::vector<FrameAssembler::Output> roundtrip(Codec codec, const std::vector<Bytes>& samples, std::size_t mtu,
                                              std::vector<std::size_t> drop = {}, std::size_t* max_size = nullptr) {
  auto pk = make_packetizer(codec);
  FrameAssembler fa(codec, codec != Codec::Opus);
  std::vector<FrameAssembler::Output> out;
  std::uint16_t seq = 65530;  // wraps inside the test
  std::size_t index = 0;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    std::vector<Bytes> payloads;
    pk->packetize(samples[s], mtu, payloads);
    for (std::size_t i = 0; i < payloads.size(); ++i, ++index) {
      if (max_size) *max_size = std::max(*max_size, payloads[i].size());
      rtp::Packet p;
      p.header.sequence_number = seq++;
      p.header.timestamp = static_cast<std::uint32_t>(1000 + s * 3000);
      p.header.marker = i + 1 == payloads.size();
      p.payload = std::make_shared<const Bytes>(payloads[i]);
      if (std::find(drop.begin(), drop.end(), index) != drop.end()) continue;
      auto o = fa.push(p);
      if (o.complete || o.dropped) out.push_back(std::move(o));
    }
  }
  return out;
}

TEST(H264, AccessUnitsSurviveFragmentationAndAggregationRules) {
  const auto sps = nal(0x67, 12, 1), pps = nal(0x68, 4, 2), idr = nal(0x65, 5000, 3), aud = nal(0x09, 2, 4);
  const auto p_slice = nal(0x41, 700, 5);
  std::size_t largest = 0;
  auto frames = roundtrip(Codec::H264, {annex_b({aud, sps, pps, idr}, true), annex_b({p_slice})}, 1200, {}, &largest);
  EXPECT_LE(largest, 1200u);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_TRUE(frames[0].complete);
  EXPECT_TRUE(frames[0].frame.keyframe);
  EXPECT_EQ(frames[0].frame.data, annex_b({sps, pps, idr})) << "AUD dropped, 4-byte start codes";
  EXPECT_FALSE(frames[1].frame.keyframe);
  EXPECT_EQ(frames[1].frame.data, annex_b({p_slice}));
}

TEST(H264, ALostFragmentDropsOnlyItsFrame) {
  const auto idr = nal(0x65, 4000, 3), p1 = nal(0x41, 300, 4), p2 = nal(0x41, 300, 5);
  // Packet 2 is the middle FU-A fragment of the key frame.
  auto frames = roundtrip(Codec::H264, {annex_b({idr}), annex_b({p1}), annex_b({p2})}, 1200, {1});
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].dropped && !frames[0].complete);
  EXPECT_EQ(frames[1].frame.data, annex_b({p1}));
  EXPECT_EQ(frames[2].frame.data, annex_b({p2}));
}

TEST(H264, AFrameWhoseMarkerWasLostIsDroppedWhenTheNextBegins) {
  const auto a = nal(0x41, 3000, 1), b = nal(0x41, 100, 2);
  auto frames = roundtrip(Codec::H264, {annex_b({a}), annex_b({b})}, 1200, {2});  // last fragment of a
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].dropped) << "a is reported lost";
  ASSERT_TRUE(frames[0].complete);
  EXPECT_EQ(frames[0].frame.data, annex_b({b}));
}

TEST(H265, FragmentationUnitsRebuildTheNalHeader) {
  const auto vps = nal(0x40, 20, 1), idr = Bytes{0x26, 0x01};  // IDR_W_RADL
  Bytes big = idr;
  big.resize(4000, 0x5A);
  std::size_t largest = 0;
  auto frames = roundtrip(Codec::H265, {annex_b({vps, big})}, 1200, {}, &largest);
  EXPECT_LE(largest, 1200u);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].frame.keyframe);
  EXPECT_EQ(frames[0].frame.data, annex_b({vps, big}));
}

Bytes obu(std::uint8_t type, const Bytes& payload, bool with_size = true) {
  Bytes b{static_cast<std::uint8_t>(type << 3 | (with_size ? 0x02 : 0))};
  if (with_size) leb128_write(payload.size(), b);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(AV1, TemporalUnitsSplitIntoElementsAndComeBackWithSizeFields) {
  const Bytes seq_header(11, 0x0A), frame_big(3000, 0x33), frame_small(90, 0x44);
  Bytes key = obu(2, {});  // temporal delimiter: not sent
  for (auto& o : {obu(1, seq_header), obu(6, frame_big)}) key.insert(key.end(), o.begin(), o.end());
  Bytes delta = obu(2, {});
  auto d = obu(6, frame_small, false);  // last OBU without a size field
  delta.insert(delta.end(), d.begin(), d.end());

  auto pk = make_packetizer(Codec::AV1);
  std::vector<Bytes> payloads;
  pk->packetize(key, 1200, payloads);
  ASSERT_GE(payloads.size(), 3u);
  EXPECT_TRUE(payloads[0][0] & 0x08) << "N: a new coded video sequence";
  EXPECT_FALSE(payloads[0][0] & 0x80) << "Z on the first packet";
  EXPECT_TRUE(payloads[0][0] & 0x40) << "Y: the frame continues";
  EXPECT_TRUE(payloads[1][0] & 0x80) << "Z on a continuation";
  for (const auto& p : payloads) EXPECT_LE(p.size(), 1200u);

  auto frames = roundtrip(Codec::AV1, {key, delta}, 1200);
  ASSERT_EQ(frames.size(), 2u);
  Bytes want_key = obu(2, {});
  for (auto& o : {obu(1, seq_header), obu(6, frame_big)}) want_key.insert(want_key.end(), o.begin(), o.end());
  EXPECT_TRUE(frames[0].frame.keyframe);
  EXPECT_EQ(frames[0].frame.data, want_key);
  Bytes want_delta = obu(2, {});
  auto ds = obu(6, frame_small);
  want_delta.insert(want_delta.end(), ds.begin(), ds.end());
  EXPECT_FALSE(frames[1].frame.keyframe);
  EXPECT_EQ(frames[1].frame.data, want_delta);
}

TEST(Opus, EveryPacketIsAFrameAndAGapIsCounted) {
  auto frames = roundtrip(Codec::Opus, {Bytes{1, 2}, Bytes{3}, Bytes{4}}, 1200, {1});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame.data, (Bytes{1, 2}));
  EXPECT_TRUE(frames[1].dropped);
  EXPECT_EQ(frames[1].frame.data, (Bytes{4}));
}

// The rest of an outgoing chain as the packetizer sees it: records what reaches it and can be
// told to fail some writes.
struct RecordingWriter : RtpWriter {
  std::vector<rtp::Packet> packets;
  std::size_t fail_from = SIZE_MAX;
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
    packets.push_back(p);
    if (packets.size() > fail_from) return base::Err("transport gone " + std::to_string(packets.size()));
    return p.payload_bytes().size();
  }
};

// The head of the outgoing chain numbers and stamps what it splits; its clock and numbers are
// the stream's, so they run on while unbound and across a new binding.
TEST(PacketizerWriter, NumbersStampsAndMarksPacketsAcrossRebinding) {
  PacketizerWriter head(make_packetizer(Codec::H264), true, 65534, 4294967000u, 100);
  const Bytes au = annex_b({nal(0x67, 10, 1), nal(0x65, 250, 2)});  // one small NAL, one in 3 fragments
  EXPECT_TRUE(head.write(au, 3000).ok()) << "unbound: nothing is written, the clock moves";
  EXPECT_FALSE(head.bound());

  auto first = std::make_shared<RecordingWriter>();
  head.bind(first, 125, 77);
  ASSERT_TRUE(head.write(au, 3000).ok());
  ASSERT_EQ(first->packets.size(), 4u);
  for (std::size_t i = 0; i < first->packets.size(); ++i) {
    const auto& h = first->packets[i].header;
    SCOPED_TRACE(i);
    EXPECT_EQ(h.payload_type, 125);
    EXPECT_EQ(h.ssrc, 77u);
    EXPECT_EQ(h.sequence_number, static_cast<std::uint16_t>(65534 + i)) << "wraps past 65535";
    EXPECT_EQ(h.timestamp, static_cast<std::uint32_t>(4294967000u + 3000u)) << "one timestamp per sample, wrapping";
    EXPECT_EQ(h.marker, i == 3) << "the last packet of a video sample carries the marker";
    EXPECT_LE(first->packets[i].payload_bytes().size(), 100u);
  }

  // A renegotiated payload type: the stream continues where it was.
  auto second = std::make_shared<RecordingWriter>();
  head.bind(second, 96, 78);
  ASSERT_TRUE(head.write(au, 3000).ok());
  ASSERT_EQ(second->packets.size(), 4u);
  EXPECT_EQ(second->packets[0].header.sequence_number, 2);
  EXPECT_EQ(second->packets[0].header.timestamp, static_cast<std::uint32_t>(4294967000u + 6000u));
  EXPECT_EQ(second->packets[0].header.payload_type, 96);
  EXPECT_EQ(first->packets.size(), 4u) << "the old chain gets nothing more";

  head.unbind();
  EXPECT_TRUE(head.write(au, 3000).ok());
  EXPECT_EQ(second->packets.size(), 4u);
}

TEST(PacketizerWriter, EveryPacketIsWrittenAndTheFirstErrorReturns) {
  PacketizerWriter audio(make_packetizer(Codec::Opus), false, 1, 0, 1200);
  auto sink = std::make_shared<RecordingWriter>();
  audio.bind(sink, 111, 5);
  ASSERT_TRUE(audio.write(Bytes(80, 1), 960).ok());
  EXPECT_FALSE(sink->packets[0].header.marker) << "audio packets carry no marker";

  PacketizerWriter video(make_packetizer(Codec::H264), true, 10, 0, 100);
  auto failing = std::make_shared<RecordingWriter>();
  failing->fail_from = 1;
  video.bind(failing, 125, 6);
  auto r = video.write(annex_b({nal(0x65, 250, 3)}), 3000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "transport gone 2");
  EXPECT_EQ(failing->packets.size(), 3u) << "a failed packet does not stop the rest of the sample";
}

// Start codes found with the word-at-a-time scan, wherever they fall.
TEST(AnnexB, StartCodesAreFoundWhereverTheyFall) {
  struct Row {
    const char* name;
    Bytes data;
    std::vector<Bytes> nals;
  };
  Bytes long_nal(40, 0x11);  // so codes land on every offset of an 8-byte word
  std::vector<Row> rows = {
      {"none: the whole input is one unit", {0x65, 1, 2, 0, 0, 2}, {{0x65, 1, 2, 0, 0, 2}}},
      {"3-byte code at the start", {0, 0, 1, 0x65, 7}, {{0x65, 7}}},
      {"4-byte code at the start", {0, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
      {"3- then 4-byte code", {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 2}, {{0x67, 1}, {0x65, 2}}},
      {"code at the very end is no unit", {0, 0, 1, 0x65, 9, 0, 0, 1}, {{0x65, 9}}},
      {"01 without two zeros before it", {0, 0, 1, 0x65, 0, 1, 1, 0, 5, 1}, {{0x65, 0, 1, 1, 0, 5, 1}}},
      {"emulation prevention 00 00 03 01 is no code", {0, 0, 1, 0x65, 0, 0, 3, 1, 4}, {{0x65, 0, 0, 3, 1, 4}}},
      {"back-to-back codes give no empty unit", {0, 0, 1, 0, 0, 1, 0x65, 3}, {{0x65, 3}}},
      {"a final unit keeps its trailing zeros", {0, 0, 1, 0x65, 3, 0, 0}, {{0x65, 3, 0, 0}}},
      {"too short for a code", {0, 1}, {{0, 1}}},
      {"empty", {}, {}},
  };
  for (std::size_t shift = 0; shift < 9; ++shift) {
    // The second code starts at every offset of a word.
    Bytes first(long_nal.begin(), long_nal.begin() + std::ptrdiff_t(8 + shift));
    Bytes d = {0, 0, 0, 1};
    d.insert(d.end(), first.begin(), first.end());
    d.insert(d.end(), {0, 0, 1, 0x41, 5});
    rows.push_back({"code across a word boundary", d, {first, {0x41, 5}}});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::span<const std::uint8_t>> got;
    split_annex_b(r.data, got);
    ASSERT_EQ(got.size(), r.nals.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Bytes(got[i].begin(), got[i].end()), r.nals[i]) << i;
  }
  const Bytes d = {9, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(find_start_code(d, 0), 1u);
  EXPECT_EQ(find_start_code(d, 2), 5u) << "the 4-byte code's 00 00 01";
  EXPECT_EQ(find_start_code(d, 6), d.size());
  EXPECT_EQ(find_start_code(d, 100), d.size());
}

// Every scan finds the first 00 00 01 at or after the start, as a byte loop does: codes and near
// misses on each side of the 64-, 128- and 256-byte steps and at the very end, inputs of every
// length around a step, and bytes drawn mostly from 0 and 1 so that candidates are everywhere.
TEST(AnnexB, VectorScansAgreeWithAByteLoop) {
  auto byte_loop = [](const Bytes& d, std::size_t from) {
    for (std::size_t i = from; i + 2 < d.size(); ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    return d.size();
  };
  using Scan = std::size_t (*)(std::span<const std::uint8_t>, std::size_t);
  std::vector<std::pair<const char*, Scan>> scans = {{"chosen", &find_start_code}, {"memchr", &start_code::scalar}};
#if defined(__x86_64__)
  scans.push_back({"sse2", &start_code::sse2});
  if (start_code::avx2_supported()) scans.push_back({"avx2", &start_code::avx2});
  if (start_code::avx512_supported()) scans.push_back({"avx512", &start_code::avx512});
#endif
  std::vector<Bytes> inputs;
  const std::vector<Bytes> marks = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 2}, {0, 1}, {0, 0}, {0, 0, 0, 0, 0, 1}};
  for (std::size_t len : {0, 1, 2, 3, 63, 64, 65, 66, 127, 128, 129, 130, 200, 255, 256, 257, 258, 300, 513}) {
    for (const Bytes& mark : marks) {
      for (std::size_t at = 0; at + mark.size() <= len; ++at) {
        Bytes d(len, 0x5a);
        std::copy(mark.begin(), mark.end(), d.begin() + std::ptrdiff_t(at));
        inputs.push_back(std::move(d));
      }
    }
  }
  std::uint32_t x = 12345;
  for (int k = 0; k < 300; ++k) {
    Bytes d(std::size_t(64 + k % 200 + (k % 3) * 256));
    for (auto& b : d) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = (x & 7) == 0 ? 1 : (x & 3) ? std::uint8_t(x >> 24 | 2) : 0;
    }
    inputs.push_back(std::move(d));
  }
  for (const auto& [name, scan] : scans) {
    SCOPED_TRACE(name);
    for (const Bytes& d : inputs) {
      for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{61}, std::size_t{64},
                               std::size_t{129}, std::size_t{255}, d.size()}) {
        if (from > d.size()) continue;
        ASSERT_EQ(scan(d, from), byte_loop(d, from)) << "size " << d.size() << " from " << from;
      }
    }
  }
}

// A packet's payload is written once, into a block with room in front for the header; the
// GStreamer buffer is that block with the header put before the payload, in one block.
TEST(PacketizerWriter, PayloadsAreWrittenOnceAndWrappedWithTheirHeader) {
  ensure_gst();
  PacketizerWriter head(make_packetizer(Codec::H264), true, 1, 90000, 1200);
  auto sink = std::make_shared<RecordingWriter>();
  head.bind(sink, 125, 77);
  const Bytes au = annex_b({nal(0x67, 10, 1), nal(0x65, 5000, 2)});
  ASSERT_TRUE(head.write(au, 3000).ok());
  ASSERT_EQ(sink->packets.size(), 6u);

  std::vector<GstBuffer*> buffers;
  for (auto& p : sink->packets) {
    ASSERT_NE(p.payload.block(), nullptr);
    // An interceptor's extension: the header grows into the headroom.
    ASSERT_TRUE(p.header.set_extension(3, Bytes{1, 2, 3}).ok());
    GstBuffer* buf = rtp_gst_buffer(p);
    ASSERT_EQ(gst_buffer_n_memory(buf), 1u);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_READ));
    EXPECT_EQ(Bytes(map.data, map.data + map.size), p.marshal());
    EXPECT_EQ(map.data + p.header.marshal_size(), p.payload_bytes().data()) << "the payload is not copied";
    gst_buffer_unmap(buf, &map);
    buffers.push_back(buf);
  }

  // The same payload written again with another header (a second stream) is copied: the buffer
  // made first keeps its header.
  rtp::Packet again = sink->packets[0];
  again.header.ssrc = 99;
  GstBuffer* copy = rtp_gst_buffer(again);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(copy, &map, GST_MAP_READ));
  EXPECT_EQ(Bytes(map.data, map.data + map.size), again.marshal());
  gst_buffer_unmap(copy, &map);
  gst_buffer_unref(copy);
  again = {};
  ASSERT_TRUE(gst_buffer_map(buffers[0], &map, GST_MAP_READ));
  EXPECT_EQ(Bytes(map.data, map.data + map.size), sink->packets[0].marshal());
  gst_buffer_unmap(buffers[0], &map);

  // Blocks still held by GStreamer are not reused; once let go, later samples reuse them.
  // (Blocks, not payload starts: a payload may start a byte later in its block.)
  std::vector<const rtp::PayloadBlock*> first, known;
  for (auto& p : sink->packets) first.push_back(p.payload.block());
  sink->packets.clear();
  ASSERT_TRUE(head.write(au, 3000).ok());
  for (auto& p : sink->packets) {
    EXPECT_EQ(std::find(first.begin(), first.end(), p.payload.block()), first.end()) << "block in use reused";
    known.push_back(p.payload.block());
  }
  known.insert(known.end(), first.begin(), first.end());
  for (GstBuffer* b : buffers) gst_buffer_unref(b);
  for (int round = 0; round < 3; ++round) {
    sink->packets.clear();
    ASSERT_TRUE(head.write(au, 3000).ok());
    for (auto& p : sink->packets) {
      EXPECT_NE(std::find(known.begin(), known.end(), p.payload.block()), known.end()) << "a new block";
    }
  }
}

// The transport end as the peer connection has it: each packet becomes its GStreamer buffer,
// which the test may keep (as a queue downstream would) or let go at once.
struct BufferWriter : RtpWriter {
  std::vector<GstBuffer*> kept;
  std::vector<Bytes> sent;  // what each buffer held when it was made
  bool keep = false;
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
    GstBuffer* b = rtp_gst_buffer(p);
    GstMapInfo map;
    if (!b || !gst_buffer_map(b, &map, GST_MAP_READ)) return base::Err("no buffer");
    sent.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(b, &map);
    if (keep)
      kept.push_back(b);
    else
      gst_buffer_unref(b);
    return p.payload_bytes().size();
  }
  ~BufferWriter() override {
    for (GstBuffer* b : kept) gst_buffer_unref(b);
  }
};

Bytes contents(GstBuffer* b) {
  GstMapInfo map;
  if (!gst_buffer_map(b, &map, GST_MAP_READ)) return {};
  Bytes out(map.data, map.data + map.size);
  gst_buffer_unmap(b, &map);
  return out;
}

// A block's GStreamer buffer is made once and serves its later packets: each one shows exactly
// that packet (header size changing too), while a buffer, or a copy sharing its memory, that
// GStreamer still holds is never rewritten; a writer gone before GStreamer lets go leaks nothing.
TEST(PacketizerWriter, BlocksKeepTheirBufferOnlyWhileNothingElseSeesIt) {
  ensure_gst();
  auto head = std::make_unique<PacketizerWriter>(make_packetizer(Codec::H264), true, 1, 0, 1200);
  auto sink = std::make_shared<BufferWriter>();
  head->bind(sink, 96, 5);
  const Bytes au1 = annex_b({nal(0x65, 4000, 1)});
  const Bytes au2 = annex_b({nal(0x65, 4000, 9)});

  // Plain packets of the same samples, for comparing whole buffers.
  auto expected = [](const Bytes& au, std::uint16_t first_seq, std::uint32_t ts) {
    std::vector<Bytes> payloads, out;
    make_packetizer(Codec::H264)->packetize(au, 1200, payloads);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      rtp::Packet p;
      p.header.payload_type = 96;
      p.header.ssrc = 5;
      p.header.sequence_number = std::uint16_t(first_seq + i);
      p.header.timestamp = ts;
      p.header.marker = i + 1 == payloads.size();
      p.payload = std::make_shared<const Bytes>(payloads[i]);
      out.push_back(p.marshal());
    }
    return out;
  };

  // Let go at once: the second sample's buffers are the first one's, holding the new packets.
  ASSERT_TRUE(head->write(au1, 3000).ok());
  sink->keep = true;
  ASSERT_TRUE(head->write(au2, 3000).ok());
  std::vector<Bytes> both = expected(au1, 1, 0);
  for (auto& b : expected(au2, 5, 3000)) both.push_back(b);
  EXPECT_EQ(sink->sent, both);
  const std::vector<GstBuffer*> held = sink->kept;
  ASSERT_EQ(held.size(), 4u);

  // Held buffers, and a copy that shares a held buffer's memory, keep their bytes while later
  // samples are written; none of them is handed out again.
  GstBuffer* copy = gst_buffer_copy(held[1]);
  gst_buffer_unref(held[1]);
  sink->kept.erase(sink->kept.begin() + 1);
  const Bytes copy_bytes = contents(copy);
  std::vector<Bytes> held_bytes;
  for (GstBuffer* b : sink->kept) held_bytes.push_back(contents(b));
  sink->keep = false;
  sink->sent.clear();
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(head->write(round % 2 ? au1 : au2, 3000).ok());
  EXPECT_EQ(contents(copy), copy_bytes);
  for (std::size_t i = 0; i < sink->kept.size(); ++i) EXPECT_EQ(contents(sink->kept[i]), held_bytes[i]) << i;
  EXPECT_EQ(sink->sent.size(), 12u);

  // Let go of, the same buffers come back, showing the packet they carry now; a header with an
  // extension moves the packet's start within the block.
  for (GstBuffer* b : sink->kept) gst_buffer_unref(b);
  sink->kept.clear();
  gst_buffer_unref(copy);
  struct Extending : RtpWriter {
    std::shared_ptr<RtpWriter> next;
    base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
      rtp::Packet q = p;
      if (auto s = q.header.set_extension(2, Bytes{7, 7, 7}); !s.ok()) return base::Err(s.error());
      return next->write(q, a);
    }
  };
  auto ext = std::make_shared<Extending>();
  ext->next = sink;
  head->bind(ext, 96, 5);
  sink->keep = true;
  sink->sent.clear();
  ASSERT_TRUE(head->write(au1, 3000).ok());
  std::size_t again = 0;
  for (GstBuffer* b : sink->kept) again += std::count(held.begin(), held.end(), b);
  EXPECT_GE(again, 1u) << "let-go buffers are made anew";
  for (std::size_t i = 0; i < sink->kept.size(); ++i) {
    EXPECT_EQ(contents(sink->kept[i]), sink->sent[i]);
    EXPECT_EQ(GST_BUFFER_PTS(sink->kept[i]), GST_CLOCK_TIME_NONE);
    auto parsed = rtp::Packet::parse(sink->sent[i]);
    ASSERT_TRUE(parsed.ok());
    ASSERT_NE(parsed.value().header.get_extension(2), nullptr);
  }

  // The writer goes while GStreamer still has buffers: they stay readable, and go when let go.
  std::vector<std::shared_ptr<bool>> gone;
  std::vector<Bytes> last;
  for (GstBuffer* b : sink->kept) {
    auto flag = std::make_shared<bool>(false);
    gone.push_back(flag);
    gst_mini_object_weak_ref(
        GST_MINI_OBJECT(b), [](gpointer f, GstMiniObject*) { *static_cast<bool*>(f) = true; }, flag.get());
    last.push_back(contents(b));
  }
  head.reset();
  for (std::size_t i = 0; i < sink->kept.size(); ++i) EXPECT_EQ(contents(sink->kept[i]), last[i]);
  for (GstBuffer* b : sink->kept) gst_buffer_unref(b);
  sink->kept.clear();
  for (const auto& g : gone) EXPECT_TRUE(*g) << "a buffer outlived everything that held it";
}

// The writer's pooled payloads hold the same bytes as plain packetizing gives, for every codec.
TEST(PacketizerWriter, PooledPayloadsMatchPlainPacketizing) {
  const Bytes h26x = annex_b({nal(0x67, 10, 1), nal(0x65, 3000, 2)});
  const Bytes h265 = annex_b({nal(0x40, 10, 1), Bytes{0x26, 0x01}, nal(0x26, 3000, 3)});
  Bytes av1 = obu(1, Bytes(12, 4));
  for (const auto& part : {obu(6, Bytes(2500, 5)), obu(6, Bytes(900, 6))})
    av1.insert(av1.end(), part.begin(), part.end());
  for (auto [codec, sample] :
       {std::pair{Codec::H264, h26x}, std::pair{Codec::H265, h265}, std::pair{Codec::AV1, av1}}) {
    SCOPED_TRACE(int(codec));
    std::vector<Bytes> plain;
    make_packetizer(codec)->packetize(sample, 1000, plain);
    PacketizerWriter head(make_packetizer(codec), true, 1, 0, 1000);
    auto sink = std::make_shared<RecordingWriter>();
    head.bind(sink, 96, 1);
    for (int round = 0; round < 2; ++round) {  // fresh blocks, then reused ones
      sink->packets.clear();
      ASSERT_TRUE(head.write(sample, 3000).ok());
      ASSERT_EQ(sink->packets.size(), plain.size());
      ASSERT_GT(plain.size(), 3u);
      for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(Bytes(sink->packets[i].payload_bytes().begin(), sink->packets[i].payload_bytes().end()), plain[i])
            << i;
      }
    }
  }
}

// The copy that scans as it goes copies exactly its range and finds what a byte loop finds in
// it, for every start and end around the 64-byte steps and every alignment of the target.
TEST(AnnexB, CopyScansCopyTheirRangeAndFindItsFirstCode) {
  using CopyScan = std::size_t (*)(std::uint8_t*, std::span<const std::uint8_t>, std::size_t, std::size_t);
  std::vector<std::pair<const char*, CopyScan>> scans = {{"chosen", &copy_scan},
                                                         {"plain", &start_code::copy_scan_plain}};
#if defined(__x86_64__)
  if (start_code::avx512_supported()) scans.push_back({"avx512", &start_code::copy_scan_avx512});
#endif
  std::vector<Bytes> inputs;
  for (const Bytes& mark : std::vector<Bytes>{{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 2}, {0, 0}}) {
    for (std::size_t at = 0; at + mark.size() <= 200; at += 1) {
      Bytes d(200, 0x5a);
      std::copy(mark.begin(), mark.end(), d.begin() + std::ptrdiff_t(at));
      inputs.push_back(std::move(d));
    }
  }
  std::uint32_t x = 777;
  for (int k = 0; k < 60; ++k) {
    Bytes d(300);
    for (auto& b : d) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = (x & 7) == 0 ? 1 : (x & 3) ? std::uint8_t(x >> 24 | 2) : 0;
    }
    inputs.push_back(std::move(d));
  }
  std::vector<std::uint8_t> target(512);
  for (const auto& [name, scan] : scans) {
    SCOPED_TRACE(name);
    for (const Bytes& d : inputs) {
      for (std::size_t a : {0, 1, 2, 63, 64, 65, 130}) {
        for (std::size_t b : {a, a + 1, a + 2, a + 3, a + 63, a + 64, a + 65, a + 129, d.size() - 1, d.size()}) {
          if (b > d.size() || b < a) continue;
          for (std::size_t align : {0, 1, 17, 63}) {
            std::fill(target.begin(), target.end(), 0xEE);
            const std::size_t got = scan(target.data() + align, d, a, b);
            std::size_t want = npos;
            for (std::size_t p = a; p < b && want == npos; ++p)
              if (p + 2 < d.size() && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) want = p;
            ASSERT_EQ(got, want) << "a " << a << " b " << b << " align " << align;
            // Bytes up to the code are copied (past it the caller takes none); nothing outside.
            const std::size_t copied = want == npos ? b : want;
            ASSERT_TRUE(std::equal(d.begin() + std::ptrdiff_t(a), d.begin() + std::ptrdiff_t(copied),
                                   target.begin() + std::ptrdiff_t(align)));
            ASSERT_TRUE(
                std::all_of(target.begin(), target.begin() + std::ptrdiff_t(align), [](auto v) { return v == 0xEE; }));
            ASSERT_TRUE(std::all_of(target.begin() + std::ptrdiff_t(align + b - a), target.end(),
                                    [](auto v) { return v == 0xEE; }));
          }
        }
      }
    }
  }
}

// The packetizers find each unit's end while they copy it, a packet at a time. Their payloads
// are the ones a plain split into units and the fragmentation rules give, for units that end
// just before, at and after each packet's end, with 3- and 4-byte codes, runs of zeros there
// (trailing zeros, or zeros the unit keeps), dropped and too-short units, and no code at all;
// alone and through the writer's pooled blocks.
TEST(AnnexB, PacketsAreThoseOfAPlainSplitWhereverUnitsEnd) {
  auto split = [](const Bytes& d) {  // a byte loop
    std::vector<Bytes> nals;
    auto code = [&](std::size_t from) {
      for (std::size_t i = from; i + 2 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
      return d.size();
    };
    std::size_t sc = code(0);
    if (sc == d.size()) {
      if (!d.empty()) nals.push_back(d);
      return nals;
    }
    for (;;) {
      const std::size_t start = sc + 3;
      sc = code(start);
      std::size_t end = sc;
      while (end > start && d[end - 1] == 0) --end;
      if (sc == d.size()) end = d.size();
      if (end > start) nals.emplace_back(d.begin() + std::ptrdiff_t(start), d.begin() + std::ptrdiff_t(end));
      if (sc == d.size()) return nals;
    }
  };
  auto expected = [&](Codec codec, const Bytes& d, std::size_t mtu) {
    const bool h264 = codec == Codec::H264;
    const std::size_t hs = h264 ? 1 : 2;
    std::vector<Bytes> out;
    for (const Bytes& nal : split(d)) {
      if (nal.size() < hs) continue;
      const std::uint8_t type = h264 ? nal[0] & 0x1F : (nal[0] >> 1) & 0x3F;
      if (h264 ? (type == 9 || type == 12) : (type == 35 || type == 38)) continue;
      if (nal.size() <= mtu) {
        out.push_back(nal);
        continue;
      }
      for (std::size_t off = hs; off < nal.size();) {
        const std::size_t len = std::min(mtu - hs - 1, nal.size() - off);
        const std::uint8_t fu =
            static_cast<std::uint8_t>((off == hs ? 0x80 : 0) | (off + len == nal.size() ? 0x40 : 0) | type);
        Bytes p = h264 ? Bytes{std::uint8_t((nal[0] & 0xE0) | 28), fu}
                       : Bytes{std::uint8_t((nal[0] & 0x81) | (49 << 1)), nal[1], fu};
        p.insert(p.end(), nal.begin() + std::ptrdiff_t(off), nal.begin() + std::ptrdiff_t(off + len));
        out.push_back(std::move(p));
        off += len;
      }
    }
    return out;
  };
  for (Codec codec : {Codec::H264, Codec::H265}) {
    const std::uint8_t hdr0 = codec == Codec::H264 ? 0x65 : 0x26;  // a slice; H.265's second byte: 0x01
    for (std::size_t mtu : {std::size_t{100}, std::size_t{1200}}) {
      const std::size_t max = mtu - (codec == Codec::H264 ? 2 : 3);
      std::vector<Bytes> samples;
      // A unit of each size around the first packet's end and the fragments' ends, then a
      // second unit after a 3- or 4-byte code, or after zeros and a code.
      std::vector<std::size_t> sizes;
      for (std::size_t base : {mtu, mtu - 1 + max, mtu - 1 + 2 * max, std::size_t{3}, std::size_t{130}})
        for (std::size_t k = base >= 4 ? base - 4 : 0; k <= base + 4; ++k) sizes.push_back(k);
      for (std::size_t size : sizes) {
        for (const Bytes& sep : std::vector<Bytes>{{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0, 0, 1}, {}}) {
          for (std::size_t zeros : {0, 1, 2, 5}) {
            Bytes unit = nal(hdr0, std::max<std::size_t>(size, 2), std::uint8_t(size));
            if (codec == Codec::H265) unit[1] = 0x01;
            for (auto& b : unit)
              if (&b != &unit[0] && b == 0) b = 0x5a;  // no stray zeros of its own
            for (std::size_t z = 0; z < zeros && z + 2 < unit.size(); ++z) unit[unit.size() - 1 - z] = 0;
            Bytes d = {0, 0, 0, 1};
            d.insert(d.end(), unit.begin(), unit.end());
            d.insert(d.end(), sep.begin(), sep.end());
            if (!sep.empty()) {
              const Bytes second = nal(hdr0, 7, 3);
              d.insert(d.end(), second.begin(), second.end());
              if (codec == Codec::H265) d[d.size() - 6] = 0x01;
            }
            samples.push_back(std::move(d));
          }
        }
      }
      // Dropped, empty and one-byte units, leading bytes, none but zeros, no code at all.
      const std::uint8_t aud = codec == Codec::H264 ? 0x09 : 35 << 1;
      samples.push_back({0, 0, 1, aud, 0xF0, 0, 0, 1, hdr0, 0x01, 7, 0, 0, 1});
      samples.push_back({5, 5, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x41, 0, 0, 0, 0, 1, hdr0, 0x01, 2});
      samples.push_back({0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x21, 0x01});
      samples.push_back({0, 0, 1, hdr0, 0, 0, 1, hdr0, 0x01, 0, 0, 0});
      samples.push_back({hdr0, 0x01, 2, 3, 0, 0});
      Bytes big_zeros = {0, 0, 1, hdr0, 0x01};
      big_zeros.resize(mtu - 10, 0x33);
      big_zeros.resize(mtu + 3 * max, 0);  // zeros past several packets, then a unit
      big_zeros.insert(big_zeros.end(), {0, 0, 1, hdr0, 0x01, 9});
      samples.push_back(big_zeros);
      big_zeros.resize(big_zeros.size() - 6);  // ... or the end: the last unit keeps them
      samples.push_back(big_zeros);
      Bytes aud_big = {0, 0, 1, aud, 0x01};
      aud_big.resize(3 * mtu, 0x44);
      aud_big.insert(aud_big.end(), {0, 0, 1, hdr0, 0x01, 1});
      samples.push_back(aud_big);

      PacketizerWriter head(make_packetizer(codec), true, 1, 0, mtu);
      auto sink = std::make_shared<RecordingWriter>();
      head.bind(sink, 96, 1);
      auto pk = make_packetizer(codec);
      for (const Bytes& d : samples) {
        SCOPED_TRACE(::testing::Message() << "codec " << int(codec) << " mtu " << mtu << " size " << d.size());
        const std::vector<Bytes> want = expected(codec, d, mtu);
        std::vector<Bytes> plain;
        pk->packetize(d, mtu, plain);
        ASSERT_EQ(plain, want);
        sink->packets.clear();
        ASSERT_TRUE(head.write(d, 3000).ok());
        std::vector<Bytes> pooled;
        for (auto& p : sink->packets) pooled.emplace_back(p.payload_bytes().begin(), p.payload_bytes().end());
        ASSERT_EQ(pooled, want);
      }
    }
  }
}

// A sample's packets are lent their blocks, with no reference each: a block taken for this
// sample must not look free to the same sample when the ring comes round to it again (a small
// ring, then a unit of many packets, written to a transport that lets go at once), and a packet
// kept past the write (copied, as a retransmission store would) holds its block, writer gone.
TEST(PacketizerWriter, ASampleTakesEachBlockOnceAndKeptPacketsHoldTheirs) {
  struct BytesWriter : RtpWriter {
    std::vector<Bytes> payloads;
    std::vector<const rtp::PayloadBlock*> blocks;
    base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
      payloads.emplace_back(p.payload_bytes().begin(), p.payload_bytes().end());
      blocks.push_back(p.payload.block());
      return p.payload_bytes().size();
    }
  };
  auto head = std::make_unique<PacketizerWriter>(make_packetizer(Codec::H264), true, 1, 0, 1200);
  auto sink = std::make_shared<BytesWriter>();
  head->bind(sink, 96, 1);
  const Bytes small = annex_b({nal(0x67, 10, 1), nal(0x65, 500, 2)});
  const Bytes big = annex_b({nal(0x67, 10, 1), nal(0x65, 30000, 3)});
  for (const Bytes* au : {&small, &big, &big}) {
    std::vector<Bytes> plain;
    make_packetizer(Codec::H264)->packetize(*au, 1200, plain);
    sink->payloads.clear();
    sink->blocks.clear();
    ASSERT_TRUE(head->write(*au, 3000).ok());
    ASSERT_EQ(sink->payloads, plain);
    auto blocks = sink->blocks;
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end()) << "a block taken twice in a sample";
  }

  auto keeper = std::make_shared<RecordingWriter>();
  head->bind(keeper, 96, 1);
  ASSERT_TRUE(head->write(big, 3000).ok());
  std::vector<Bytes> plain;
  make_packetizer(Codec::H264)->packetize(big, 1200, plain);
  head.reset();
  ASSERT_EQ(keeper->packets.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const rtp::Payload& pl = keeper->packets[i].payload;
    ASSERT_NE(pl.owner(), nullptr) << "a kept packet without a holder of its block";
    EXPECT_EQ(Bytes((*pl).begin(), (*pl).end()), plain[i]) << i;
  }
  // Moving a kept packet on keeps its holder.
  rtp::Packet moved = std::move(keeper->packets[0]);
  keeper->packets.clear();
  EXPECT_EQ(Bytes(moved.payload_bytes().begin(), moved.payload_bytes().end()), plain[0]);
}

// The NACK responder holds the last packets' blocks and lets go of them oldest first: the pool,
// taking the oldest free block in order, settles on that many blocks plus a frame's, and takes
// no new ones however long the stream runs (it once skipped past held blocks, lost the order
// and took new blocks on and on).
TEST(PacketizerWriter, BlocksHeldInOrderByTheNackRingAreReusedWithoutNewOnes) {
  struct BlockWriter : RtpWriter {
    std::set<const rtp::PayloadBlock*> seen;
    base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
      seen.insert(p.payload.block());
      return p.payload_bytes().size();
    }
  };
  NackResponder::Options o;
  o.min_packets = 300;
  o.keep_for = std::chrono::nanoseconds(0);
  NackResponder responder(o);
  StreamInfo info;
  info.ssrc = 1;
  info.rtcp_feedback = {{"nack", ""}};
  auto sink = std::make_shared<BlockWriter>();
  PacketizerWriter head(make_packetizer(Codec::H264), true, 1, 0, 1200);
  head.bind(responder.bind_local_stream(info, sink), 96, 1);
  const Bytes au = annex_b({nal(0x67, 10, 1), nal(0x65, 11000, 2)});  // 11 packets
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(head.write(au, 3000).ok());
  const std::size_t settled = sink->seen.size();
  EXPECT_LE(settled, 300u + 2 * 11 + 4);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(head.write(au, 3000).ok());
  EXPECT_EQ(sink->seen.size(), settled) << "new blocks in a steady stream";
}

TEST(Leb128, RoundTripsAndRefusesOverlongInput) {
  for (std::uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 40}) {
    Bytes b;
    leb128_write(v, b);
    EXPECT_EQ(b.size(), leb128_size(v));
    std::size_t off = 0;
    std::uint64_t back = 0;
    ASSERT_TRUE(leb128_read(b, off, back));
    EXPECT_EQ(back, v);
  }
  Bytes bad(9, 0x80);
  std::size_t off = 0;
  std::uint64_t v;
  EXPECT_FALSE(leb128_read(bad, off, v));
}

}  // namespace
}  // namespace rtc::detail
