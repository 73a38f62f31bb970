#include <gtest/gtest.h>

#include "rtc/media_engine.h"
#include "rtc/rtp.h"
#include "sdp_text.h"

namespace rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RtpHeader, SetExtensionFollowsTheRulesOfItsForm) {
  const Bytes v3 = {0, 0, 0};
  const Bytes v17(17, 1);
  struct Case {
    const char* name;
    std::uint16_t profile;  // 0: no extension yet
    std::uint8_t id;
    Bytes value;
    bool ok;
  } cases[] = {
      {"fresh header takes the one-byte form", 0, 3, v3, true},
      {"one-byte id 14", rtp::kOneByteProfile, 14, v3, true},
      {"one-byte id 15", rtp::kOneByteProfile, 15, v3, false},
      {"one-byte id 0", rtp::kOneByteProfile, 0, v3, false},
      {"one-byte 17 bytes", rtp::kOneByteProfile, 2, v17, false},
      {"two-byte id 200", rtp::kTwoByteProfile, 200, v3, true},
      {"two-byte id 0", rtp::kTwoByteProfile, 0, v3, false},
      {"two-byte 17 bytes", rtp::kTwoByteProfile, 2, v17, true},
      {"other profile", 0x1234, 3, v3, false},
  };
  for (const auto& c : cases) {
    rtp::Header h;
    if (c.profile) {
      h.extension = true;
      h.extension_profile = c.profile;
    }
    EXPECT_EQ(h.set_extension(c.id, c.value).ok(), c.ok) << c.name;
    if (!c.profile && c.ok) {
      EXPECT_EQ(h.extension_profile, rtp::kOneByteProfile) << c.name;
    }
  }
}

TEST(RtpHeader, ReplacingAnIdKeepsTheOthersAndSurvivesARoundTrip) {
  rtp::Packet p;
  p.header.payload_type = 125;
  p.header.sequence_number = 65535;
  p.header.timestamp = 0xDEADBEEF;
  p.header.ssrc = 42;
  p.header.marker = true;
  p.header.csrc = {7};
  ASSERT_TRUE(p.header.set_extension(1, Bytes{9}).ok());
  ASSERT_TRUE(p.header.set_extension(3, Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(p.header.set_extension(3, Bytes{0, 0, 0}).ok());
  p.payload = std::make_shared<const Bytes>(Bytes{0xAA, 0xBB});
  auto wire = p.marshal();
  EXPECT_EQ(wire.size() % 4, 2u);  // header words + 2 payload bytes
  auto back = rtp::Packet::parse(wire);
  ASSERT_TRUE(back.ok()) << back.error();
  const auto& h = back->header;
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 125);
  EXPECT_EQ(h.sequence_number, 65535);
  EXPECT_EQ(h.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(h.csrc, std::vector<std::uint32_t>{7});
  ASSERT_EQ(h.extensions.size(), 2u);
  ASSERT_TRUE(h.get_extension(3));
  EXPECT_EQ(h.get_extension(3)->payload, (Bytes{0, 0, 0}));
  EXPECT_EQ(h.get_extension(1)->payload, (Bytes{9}));
  EXPECT_EQ(Bytes((*back->payload).begin(), (*back->payload).end()), (Bytes{0xAA, 0xBB}));
}

TEST(RtpHeader, MalformedPacketsAreRefused) {
  EXPECT_FALSE(rtp::Packet::parse(Bytes(11, 0x80)).ok());
  EXPECT_FALSE(rtp::Packet::parse(Bytes{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).ok()) << "version 1";
  // Extension bit with a length that runs past the end.
  EXPECT_FALSE(rtp::Packet::parse(Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 5}).ok());
  // Padding larger than the payload.
  EXPECT_FALSE(rtp::Packet::parse(Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 40}).ok());
}

TEST(Codecs, MatchingLooksAtWhatTellsCodecsApart) {
  auto cap = [](const char* mime, std::uint32_t clock, std::uint16_t ch, const char* fmtp) {
    return RtpCodecCapability{mime, clock, ch, fmtp, {}};
  };
  const auto ours =
      cap("video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_TRUE(codec_matches(ours, cap("video/h264", 90000, 0, "profile-level-id=42e01f;packetization-mode=1")));
  EXPECT_TRUE(codec_matches(ours, cap("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e033")))
      << "level differs";
  EXPECT_FALSE(codec_matches(ours, cap("video/H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f")));
  EXPECT_FALSE(codec_matches(ours, cap("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=640c1f")));
  EXPECT_TRUE(codec_matches(ours, cap("video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f")))
      << "Baseline";
  EXPECT_TRUE(codec_matches(cap("video/AV1", 90000, 0, "profile-id=0"), cap("video/AV1", 90000, 0, "")));
  EXPECT_FALSE(codec_matches(cap("video/AV1", 90000, 0, "profile-id=0"), cap("video/AV1", 90000, 0, "profile-id=1")));
  EXPECT_TRUE(codec_matches(cap("audio/opus", 48000, 2, "minptime=10;useinbandfec=1"),
                            cap("audio/OPUS", 48000, 2, "useinbandfec=0")));
  EXPECT_FALSE(codec_matches(cap("audio/opus", 48000, 2, ""), cap("audio/opus", 48000, 1, "")));

  MediaEngine m;
  ASSERT_TRUE(m.register_default_codecs().ok());
  auto h264 = m.find(ours, MediaKind::Video);
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->payload_type, 125);
  EXPECT_EQ(m.find(cap("video/H265", 90000, 0, ""), MediaKind::Video)->payload_type, 126);
  EXPECT_EQ(m.find(cap("video/AV1", 90000, 0, "profile-id=0"), MediaKind::Video)->payload_type, 41);
  auto opus = m.find(cap("audio/opus", 48000, 2, "minptime=10;useinbandfec=0"), MediaKind::Audio);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->payload_type, 111);
  EXPECT_EQ(opus->capability.sdp_fmtp_line, "minptime=10;useinbandfec=1") << "the engine's row is left as registered";
  EXPECT_FALSE(m.register_codec({cap("video/VP8", 90000, 0, ""), 125}, MediaKind::Video).ok()) << "payload type taken";
}

TEST(SdpText, SectionsCodecsAndEditsOfOneSection) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 125 41\r\na=mid:0\r\na=msid:screen video\r\na=rtpmap:125 H264/90000\r\n"
      "a=fmtp:125 packetization-mode=1\r\na=rtcp-fb:* nack\r\na=rtcp-fb:41 nack pli\r\na=rtpmap:41 AV1/90000\r\n"
      "a=extmap:3/sendonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\na=ssrc:5 cname:x\r\na=ssrc:5 "
      "msid:a b\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n";
  auto s = detail::parse_sdp_sections(sdp);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].mid, "0");
  EXPECT_EQ(s[0].msid_stream, "screen");
  EXPECT_EQ(s[0].msid_track, "video");
  ASSERT_EQ(s[0].codecs.size(), 2u);
  EXPECT_EQ(s[0].codecs[0].name, "H264");
  EXPECT_EQ(s[0].codecs[0].fmtp, "packetization-mode=1");
  EXPECT_EQ(s[0].codecs[1].feedback.size(), 2u);
  ASSERT_EQ(s[0].extmaps.size(), 1u);
  EXPECT_EQ(s[0].extmaps[0].id, 3);
  EXPECT_EQ(s[0].ssrcs, std::vector<std::uint32_t>{5});
  EXPECT_EQ(s[1].port, 0);
  EXPECT_EQ(s[1].codecs[0].capability("audio").mime_type, kMimeTypeOpus);
  EXPECT_EQ(s[1].codecs[0].channels, 2);

  auto model = detail::SdpModel::parse(sdp);
  model.remove(0, "a=ssrc:5 msid:");
  model.append(0, {"a=x-test"});
  auto edited = model.write();
  EXPECT_EQ(edited.find("a=ssrc:5 msid:"), std::string::npos);
  EXPECT_NE(edited.find("a=x-test\r\nm=audio"), std::string::npos) << edited;
  EXPECT_NE(edited.find("a=ssrc:5 cname:x"), std::string::npos);
}

}  // namespace
}  // namespace rtc
