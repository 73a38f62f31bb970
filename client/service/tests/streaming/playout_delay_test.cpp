#include "viewer_media/playout_delay.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/setup.h"
#include "rtc/media_engine.h"

namespace playout_delay {
namespace {

using rtc::rtp::Packet;

// The end of the chain: keeps what it was given.
struct Recorder : rtc::RtpWriter {
  std::mutex m;
  std::vector<Packet> got;
  std::vector<std::size_t> announced;  // frames' packet counts
  base::Result<std::size_t> write(const Packet& p, const rtc::Attributes&) override {
    std::lock_guard l(m);
    got.push_back(p);
    return p.marshal_size();
  }
  void will_write(std::size_t packets) override { announced.push_back(packets); }
};

rtc::StreamInfo stream(std::vector<rtc::RtpHeaderExtensionInfo> exts) {
  rtc::StreamInfo s;
  s.rtp_header_extensions = std::move(exts);
  return s;
}

Packet packet(std::uint16_t profile = 0, std::vector<rtc::rtp::Extension> exts = {}) {
  Packet p;
  p.header.marker = true;
  p.header.payload_type = 102;
  p.header.sequence_number = 4711;
  p.header.timestamp = 90000;
  p.header.ssrc = 0x11223344;
  p.header.csrc = {7};
  if (profile) {
    p.header.extension = true;
    p.header.extension_profile = profile;
    p.header.extensions = std::move(exts);
  }
  p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  return p;
}

const std::vector<std::uint8_t> kZero{0, 0, 0};

TEST(PlayoutDelay, BindsOnlyStreamsThatNegotiatedTheExtensionFirstEntryOnly) {
  logging::ScopedCapture cap{"trace"};
  PlayoutDelayInterceptor icp;
  auto rec = std::make_shared<Recorder>();
  struct Case {
    const char* what;
    std::vector<rtc::RtpHeaderExtensionInfo> exts;
    int expect_id;  // 0: no writer
  } cases[] = {
      {"audio: only mid", {{rtc::kSdesMidUri, 1}}, 0},
      {"video, answer left it out", {}, 0},
      {"case differs", {{"http://www.webrtc.org/experiments/rtp-hdrext/Playout-Delay", 3}}, 0},
      {"negotiated as 3", {{rtc::kSdesMidUri, 1}, {rtc::kPlayoutDelayUri, 3}}, 3},
      {"two entries: the first", {{rtc::kPlayoutDelayUri, 5}, {rtc::kPlayoutDelayUri, 6}}, 5},
      {"first has id 256 (low bits 0)", {{rtc::kPlayoutDelayUri, 256}, {rtc::kPlayoutDelayUri, 4}}, 0},
  };
  std::vector<std::string> expected_lines;
  for (const auto& c : cases) {
    auto w = icp.bind_local_stream(stream(c.exts), rec);
    if (c.expect_id == 0) {
      EXPECT_EQ(w, rec) << c.what;
    } else {
      auto pd = std::dynamic_pointer_cast<PlayoutDelayWriter>(w);
      ASSERT_TRUE(pd) << c.what;
      EXPECT_EQ(pd->extension_id(), c.expect_id) << c.what;
      expected_lines.push_back("INFO velmora_host::playout_delay: Playout-delay hint active (ext id " +
                               std::to_string(c.expect_id) + ")");
    }
  }
  EXPECT_EQ(cap.short_lines(), expected_lines);
  // The other operations leave everything as it was.
  auto remote = std::shared_ptr<rtc::RtpReader>();
  EXPECT_EQ(icp.bind_remote_stream(stream({{rtc::kPlayoutDelayUri, 3}}), remote), remote);
  EXPECT_TRUE(icp.close().ok());
}

TEST(PlayoutDelay, EveryPacketCarriesZeroDelayOtherFieldsAndExtensionsKept) {
  auto rec = std::make_shared<Recorder>();
  auto w = PlayoutDelayInterceptor().bind_local_stream(stream({{rtc::kPlayoutDelayUri, 3}}), rec);
  struct Case {
    const char* what;
    Packet in;
    std::vector<rtc::rtp::Extension> expect;
  } cases[] = {
      {"no extensions: one-byte form", packet(), {{3, kZero}}},
      {"one-byte form, other id kept", packet(rtc::rtp::kOneByteProfile, {{1, {9}}}), {{1, {9}}, {3, kZero}}},
      {"same id replaced",
       packet(rtc::rtp::kOneByteProfile, {{3, {0x12, 0x34, 0x56}}, {5, {8, 8}}}),
       {{3, kZero}, {5, {8, 8}}}},
      {"two-byte form kept",
       packet(rtc::rtp::kTwoByteProfile, {{200, std::vector<std::uint8_t>(20, 7)}}),
       {{200, std::vector<std::uint8_t>(20, 7)}, {3, kZero}}},
      {"two elements, then fewer",
       packet(rtc::rtp::kOneByteProfile, {{1, {9}}, {2, {6, 6, 6, 6}}}),
       {{1, {9}}, {2, {6, 6, 6, 6}}, {3, kZero}}},
      {"none after more", packet(), {{3, kZero}}},
  };
  for (auto& c : cases) {
    Packet before = c.in;
    auto r = w->write(c.in, {{"k", "v"}});
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    Packet& out = rec->got.back();
    EXPECT_EQ((*out.payload).data(), (*c.in.payload).data()) << c.what << ": the payload is shared, not copied";
    // The caller's packet is untouched.
    EXPECT_EQ(c.in.marshal(), before.marshal()) << c.what;
    ASSERT_EQ(out.header.extensions.size(), c.expect.size()) << c.what;
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(out.header.extensions[i].id, c.expect[i].id) << c.what;
      EXPECT_EQ(out.header.extensions[i].payload, c.expect[i].payload) << c.what;
    }
    EXPECT_EQ(out.header.sequence_number, 4711);
    EXPECT_EQ(out.header.timestamp, 90000u);
    EXPECT_EQ(out.header.ssrc, 0x11223344u);
    EXPECT_EQ(out.header.payload_type, 102);
    EXPECT_TRUE(out.header.marker);
    EXPECT_EQ(out.header.csrc, std::vector<std::uint32_t>{7});
    // And the wire form reads back with the extension.
    auto parsed = Packet::parse(out.marshal());
    ASSERT_TRUE(parsed.ok()) << c.what;
    auto* ext = parsed->header.get_extension(3);
    ASSERT_TRUE(ext) << c.what;
    EXPECT_EQ(ext->payload, kZero) << c.what;
    EXPECT_EQ(std::vector<std::uint8_t>(parsed->payload_bytes().begin(), parsed->payload_bytes().end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  }
}

// A pooled block goes back to its pool once the chain behind is done with it: the writer keeps
// no reference of its own between packets.
TEST(PlayoutDelay, APooledPayloadIsLentNotHeld) {
  auto rec = std::make_shared<Recorder>();
  auto w = PlayoutDelayInterceptor().bind_local_stream(stream({{rtc::kPlayoutDelayUri, 3}}), rec);
  auto block = std::make_shared<rtc::rtp::PayloadBlock>();
  block->headroom = 16;
  block->bytes.resize(block->headroom + 5);
  Packet p = packet();
  p.payload = rtc::rtp::Payload(block);
  ASSERT_TRUE(w->write(p, {}).ok());
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ((*rec->got[0].payload).data(), block->bytes.data() + 16);
  EXPECT_EQ(block.use_count(), 3);  // here, the caller's packet and the recorder's copy
  rec->got.clear();
  p.payload = {};
  EXPECT_EQ(block.use_count(), 1);
}

// The NACK responder behind it takes a frame's packets in at once when it is told their count.
TEST(PlayoutDelay, AFramesPacketCountGoesOnDownTheChain) {
  auto rec = std::make_shared<Recorder>();
  auto w = PlayoutDelayInterceptor().bind_local_stream(stream({{rtc::kPlayoutDelayUri, 3}}), rec);
  w->will_write(36);
  EXPECT_EQ(rec->announced, std::vector<std::size_t>{36});
}

TEST(PlayoutDelay, ARefusedExtensionFailsThatWriteAndPassesNothingOn) {
  auto rec = std::make_shared<Recorder>();
  // Id 15 does not fit the one-byte form a packet already uses.
  auto w = PlayoutDelayInterceptor().bind_local_stream(stream({{rtc::kPlayoutDelayUri, 15}}), rec);
  auto r = w->write(packet(rtc::rtp::kOneByteProfile, {{1, {9}}}), {});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(rec->got.empty());
  // A packet without extensions gets the one-byte form, which cannot hold id 15 either.
  EXPECT_FALSE(w->write(packet(), {}).ok());
  // The two-byte form takes it.
  ASSERT_TRUE(w->write(packet(rtc::rtp::kTwoByteProfile, {{1, {9}}}), {}).ok());
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].header.get_extension(15)->payload, kZero);
}

TEST(PlayoutDelay, FactoryGivesAFreshInterceptorEachTime) {
  PlayoutDelayInterceptorFactory f;
  auto a = f.new_interceptor("pc-1");
  auto b = f.new_interceptor("pc-2");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->get(), b->get());
}

}  // namespace
}  // namespace playout_delay
