// Reading and editing SDP text, with the hostile lines a remote peer can send.

#include <gtest/gtest.h>

#include <functional>

#include "sdp_text.h"

namespace rtc::detail {
namespace {

// A browser-like offer: H.264 and VP8 video, Opus audio and a data channel, bundled.
std::string offer_text() {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:AAAA\r\n"
         "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
         "a=mid:0\r\n"
         "a=extmap:3/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:12 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
         "a=sendrecv\r\n"
         "a=msid:stream-a track-v\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtcp-fb:96 nack pli\r\n"
         "a=rtpmap:97 rtx/90000\r\n"
         "a=fmtp:97 apt=96\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=rtcp-fb:* ccm fir\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=ssrc:4294967295 cname:x\r\n"
         "a=ssrc:12 cname:x\r\n"
         "a=ssrc:12 msid:stream-a track-v\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "a=ice-ufrag:BBBB\r\n"
         "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbbbb\r\n"
         "a=candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host\r\n"
         "a=mid:1\r\n"
         "a=recvonly\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "a=ice-ufrag:AAAA\r\n"
         "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
         "a=mid:2\r\n"
         "a=sctp-port:5000\r\n";
}

// Parses, edits and writes once, as the stack does.
template <class Edit>
std::string edited(const std::string& sdp, Edit edit) {
  auto model = SdpModel::parse(sdp);
  edit(model);
  return model.write();
}
std::string appended(const std::string& sdp, std::size_t index, const std::vector<std::string>& lines) {
  return edited(sdp, [&](SdpModel& m) { m.append(index, lines); });
}
std::string removed(const std::string& sdp, std::size_t index, const std::string& prefix) {
  return edited(sdp, [&](SdpModel& m) { m.remove(index, prefix); });
}

// The offer with one more line at the end of its video section.
std::string offer_with_video_line(const std::string& line) { return appended(offer_text(), 0, {line}); }

// The fixture reads whole: the cases below differ from it by one line.
TEST(SdpRead, BrowserOffer) {
  auto r = read_sdp_sections(offer_text());
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& s = *r;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].port, 9);
  EXPECT_EQ(s[0].direction, "sendrecv");
  ASSERT_EQ(s[0].codecs.size(), 3u);
  const SdpCodec* h264 = s[0].codec(102);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->clock_rate, 90000u);
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264->feedback, (std::vector<RtcpFeedback>{{"ccm", "fir"}}));
  EXPECT_EQ(s[0].codec(96)->feedback, (std::vector<RtcpFeedback>{{"nack", "pli"}, {"ccm", "fir"}}));
  ASSERT_EQ(s[0].extmaps.size(), 2u);
  EXPECT_EQ(s[0].extmaps[0].id, 3);
  EXPECT_EQ(s[0].extmaps[1].id, 12);
  EXPECT_EQ(s[0].ssrcs, (std::vector<std::uint32_t>{4294967295u, 12u}));
  EXPECT_EQ(s[1].direction, "recvonly");
  EXPECT_EQ(s[1].codec(111)->channels, 2u);
  EXPECT_EQ(s[2].mid, "2");
  EXPECT_TRUE(s[2].codecs.empty()) << "SCTP formats are not payload types";
}

// Each of these once reached std::stoul or atoi; now the line is skipped and the rest stands.
TEST(SdpRead, MalformedSsrcLinesAreSkipped) {
  const char* lines[] = {
      "a=ssrc:abc cname:x",          // letters
      "a=ssrc: cname:x",             // empty
      "a=ssrc:",                     // nothing at all
      "a=ssrc:99999999999 cname:x",  // overflows 32 bits
      "a=ssrc:4294967296 cname:x",   // one past the largest
      "a=ssrc:-5 cname:x",           // negative
      "a=ssrc:+5 cname:x",           // signed
      "a=ssrc:77cname:x",            // missing space
      "a=ssrc:77",                   // no attribute
      "a=ssrc:0x10 cname:x",         // not decimal
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    auto r = read_sdp_sections(offer_with_video_line(line));
    ASSERT_TRUE(r.ok()) << "an ssrc attribute is optional: " << r.error();
    EXPECT_EQ((*r)[0].ssrcs, (std::vector<std::uint32_t>{4294967295u, 12u}));
    EXPECT_EQ(parse_sdp_sections(offer_with_video_line(line)).size(), 3u);
  }
}

// Codec attributes whose numbers do not read leave the codecs as the valid lines made them.
TEST(SdpRead, MalformedCodecAttributesAreSkipped) {
  struct Case {
    const char* line;
  };
  const Case cases[] = {
      {"a=rtpmap:96x AV1/90000"},          // payload type with trailing text
      {"a=rtpmap:352 AV1/90000"},          // payload type past 8 bits, 352 % 256 == 96
      {"a=rtpmap:99999999999 AV1/90000"},  // overflow
      {"a=rtpmap:-96 AV1/90000"},
      {"a=rtpmap:96 AV1/ninety"},       // clock rate in letters
      {"a=rtpmap:96 AV1/99999999999"},  // clock rate past 32 bits
      {"a=rtpmap:96 AV1"},              // no clock rate
      {"a=rtpmap:96 /90000"},           // no name
      {"a=rtpmap:96 AV1/90000/2x"},     // channels with trailing text
      {"a=rtpmap:96 AV1/90000/70000"},  // channels past 16 bits
      {"a=rtpmap:96"},
      {"a=fmtp:96x profile-id=1"},
      {"a=fmtp:352 profile-id=1"},
      {"a=fmtp:profile-id=1"},
      {"a=rtcp-fb:96x goog-remb"},
      {"a=rtcp-fb:352 goog-remb"},
      {"a=rtcp-fb:-1 goog-remb"},
      {"a=rtcp-fb:96"},
  };
  const SdpCodec before = *parse_sdp_sections(offer_text())[0].codec(96);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = read_sdp_sections(offer_with_video_line(c.line));
    ASSERT_TRUE(r.ok()) << r.error();
    const SdpCodec* vp8 = (*r)[0].codec(96);
    ASSERT_NE(vp8, nullptr);
    EXPECT_EQ(vp8->name, before.name);
    EXPECT_EQ(vp8->clock_rate, before.clock_rate);
    EXPECT_EQ(vp8->channels, before.channels);
    EXPECT_EQ(vp8->fmtp, before.fmtp);
    EXPECT_EQ(vp8->feedback, before.feedback);
  }
}

TEST(SdpRead, ExtmapIds) {
  struct Case {
    const char* line;
    std::optional<int> id;
  };
  const Case cases[] = {
      {"a=extmap:14 urn:x", 14},
      {"a=extmap:255 urn:x", 255},  // two-byte headers
      {"a=extmap:7/recvonly urn:x", 7},
      {"a=extmap:0 urn:x", std::nullopt},
      {"a=extmap:256 urn:x", std::nullopt},
      {"a=extmap:99999999999 urn:x", std::nullopt},
      {"a=extmap:-1 urn:x", std::nullopt},
      {"a=extmap:x urn:x", std::nullopt},
      {"a=extmap:/sendonly urn:x", std::nullopt},
      {"a=extmap:5x urn:x", std::nullopt},
      {"a=extmap:5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto sections = parse_sdp_sections(offer_with_video_line(c.line));
    const auto& ext = sections[0].extmaps;
    if (c.id) {
      ASSERT_EQ(ext.size(), 3u);
      EXPECT_EQ(ext.back().id, *c.id);
      EXPECT_EQ(ext.back().uri, "urn:x");
    } else {
      EXPECT_EQ(ext.size(), 2u);
    }
  }
}

// A media line is the frame of everything else: one that does not read refuses the text,
// while the lenient reading keeps one section per m= line so that indexes still line up.
TEST(SdpRead, MalformedMediaLinesRefuseTheDescription) {
  struct Case {
    const char* line;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96", ""},
      {"m=video 9/2 UDP/TLS/RTP/SAVPF 96", ""},
      {"m=video 0 UDP/TLS/RTP/SAVPF 0 127", ""},
      {"m=application 5000 DTLS/SCTP 5000", ""},
      {"m=video abc UDP/TLS/RTP/SAVPF 96", "bad port \"abc\""},
      {"m=video 65536 UDP/TLS/RTP/SAVPF 96", "bad port \"65536\""},
      {"m=video 99999999999 UDP/TLS/RTP/SAVPF 96", "bad port"},
      {"m=video -9 UDP/TLS/RTP/SAVPF 96", "bad port"},
      {"m=video /2 UDP/TLS/RTP/SAVPF 96", "bad port"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96 vp8", "bad payload type \"vp8\""},
      {"m=video 9 UDP/TLS/RTP/SAVPF 128", "bad payload type \"128\""},
      {"m=video 9 UDP/TLS/RTP/SAVPF 352", "bad payload type"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 99999999999", "bad payload type"},
      {"m=video 9 UDP/TLS/RTP/SAVPF -1", "bad payload type"},
      {"m=video 9 UDP/TLS/RTP/SAVPF", "too few fields"},
      {"m=video", "too few fields"},
      {"m=", "too few fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string sdp =
        "v=0\r\ns=-\r\nt=0 0\r\n" + std::string(c.line) + "\r\na=mid:first\r\nm=audio 9 RTP/AVP 0\r\na=mid:second\r\n";
    auto r = read_sdp_sections(sdp);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find("m-line index 0"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    auto lenient = parse_sdp_sections(sdp);
    ASSERT_EQ(lenient.size(), 2u);
    EXPECT_EQ(lenient[0].mid, "first");
    EXPECT_EQ(lenient[1].mid, "second");
    for (const auto& codec : lenient[0].codecs) EXPECT_LE(codec.pt, 127);
  }
  std::string long_port(200, '7');
  auto r = read_sdp_sections("v=0\r\nm=video " + long_port + " RTP/AVP 96\r\n");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().size(), 100u) << "the bad token is cut short in the error";
}

TEST(SdpEdit, InsertAndRemoveKeepOtherSectionsAndLineEnds) {
  const std::string lf = "v=0\nm=video 9 RTP/AVP 96\na=mid:0\na=x:1\nm=audio 9 RTP/AVP 0\na=x:2";
  EXPECT_EQ(appended(lf, 1, {"a=y"}), lf + "\na=y\n");
  EXPECT_EQ(appended(lf, 0, {"a=y"}), "v=0\nm=video 9 RTP/AVP 96\na=mid:0\na=x:1\na=y\nm=audio 9 RTP/AVP 0\na=x:2");
  EXPECT_EQ(removed(lf, 0, "a=x:"), "v=0\nm=video 9 RTP/AVP 96\na=mid:0\nm=audio 9 RTP/AVP 0\na=x:2");
  EXPECT_EQ(appended(lf, 2, {"a=y"}), lf) << "no such section";
  EXPECT_EQ(removed(lf, 2, "a=x:"), lf);
  std::string crlf = offer_text();
  EXPECT_EQ(appended(crlf, 2, {"a=y"}), crlf + "a=y\r\n");
  // The last line keeps its value when the text ends half-way through its line end.
  std::string cut = crlf.substr(0, crlf.size() - 1);
  EXPECT_EQ(appended(cut, 2, {"a=y"}), crlf + "a=y\r\n");
  auto bundled = parse_sdp_sections(
      edited("v=0\r\na=group:BUNDLE 0 1\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=ice-ufrag:A\r\na=ice-pwd:a\r\n"
             "m=audio 9 RTP/AVP 0\r\na=ice-ufrag:B\r\na=ice-pwd:b\r\na=mid:1\r",
             normalize_bundle));
  ASSERT_EQ(bundled.size(), 2u);
  EXPECT_EQ(bundled[1].mid, "1");
}

// A description's candidates that name their host are taken out for us to look up; addresses,
// malformed lines and everything else stay for the agent, in order.
TEST(SdpEdit, NamedCandidatesAreTakenOutOfADescription) {
  const std::string name = "3c1e9a0f-8b2d-4c57-9e1a-2f7d6b0c4a11.local";
  auto model =
      SdpModel::parse(appended(appended(offer_text(), 0,
                                        {"a=candidate:2 1 udp 2122260223 " + name + " 50001 typ host",
                                         "a=candidate:3 1 udp 1 fe80::1 9 typ host",
                                         "a=candidate:4 1 udp 1 stun.example.org 9 typ srflx raddr 0.0.0.0 rport 0",
                                         "a=candidate:5 short", "a=end-of-candidates"}),
                               2, {"a=candidate:6 1 udp 1 " + name + " 50002 typ host"}));
  const auto named = take_named_candidates(model);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].first, 0u);
  EXPECT_EQ(named[0].second, split_words("candidate:2 1 udp 2122260223 " + name + " 50001 typ host"));
  EXPECT_EQ(named[1].first, 0u);
  EXPECT_EQ(named[1].second[4], "stun.example.org");
  EXPECT_EQ(named[2].first, 2u);
  EXPECT_EQ(named[2].second[5], "50002");
  EXPECT_EQ(model.write(),
            appended(offer_text(), 0,
                     {"a=candidate:3 1 udp 1 fe80::1 9 typ host", "a=candidate:5 short", "a=end-of-candidates"}));
  auto plain = SdpModel::parse(offer_text());
  EXPECT_TRUE(take_named_candidates(plain).empty());
  EXPECT_EQ(plain.write(), offer_text()) << "the audio section's address candidate stays";
}

// Whatever the line ends, an unedited model writes back the very text it read.
TEST(SdpModel, WritesBackWhatItRead) {
  const std::string texts[] = {
      "",
      "\n",
      "\r\n\r\n",
      "v=0\r\ns=-\r\n",                                             // no media
      "m=video 9 RTP/AVP 96\na=mid:0\n",                            // no session part
      "v=0\nm=video 9 RTP/AVP 96\r\na=mid:0\nm=audio 9 RTP/AVP 0",  // mixed, unterminated
      "v=0\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r",                    // ends half-way through CRLF
      "v=0\r\na=x\ry\r\nm=audio 9 RTP/AVP 0\r\r\n",                 // stray CRs inside lines stay text
      "v=0\n\nm=\n\na=mid:\n",                                      // blank lines, empty m=
      offer_text(),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto model = SdpModel::parse(text);
    EXPECT_EQ(model.write(), text);
    EXPECT_EQ(model.size(), parse_sdp_sections(text).size());
  }
  auto model = SdpModel::parse(offer_text());
  ASSERT_EQ(model.size(), 3u);
  EXPECT_EQ(model.session().size(), 6u);
  EXPECT_EQ(model.media()[1].mline.text, "m=audio 9 UDP/TLS/RTP/SAVPF 111");
  EXPECT_EQ(model.media()[1].mline.eol, "\r\n");
  EXPECT_EQ(model.media()[2].lines.back().text, "a=sctp-port:5000");
  ASSERT_NE(model.find(1, "a=ice-pwd:"), nullptr);
  EXPECT_EQ(model.find(1, "a=ice-pwd:")->text, "a=ice-pwd:bbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(model.find(1, "a=sctp-port"), nullptr) << "other sections are not searched";
  EXPECT_EQ(model.find(3, "a="), nullptr);
}

// Each edit on a small text: what goes in, the edit, the whole text that comes out.
TEST(SdpEdit, EditsOnTheModel) {
  struct Case {
    const char* name;
    std::string in;
    std::function<void(SdpModel&)> edit;
    std::string out;
  };
  const std::string two = "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=sendrecv\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n";
  const Case cases[] = {
      {"append to a section in the middle", two,
       [](SdpModel& m) {
         m.append(0, {"a=x", "a=y"});
       },
       "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=sendrecv\r\na=x\r\na=y\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n"},
      {"append to a section of only its m= line", "v=0\nm=audio 9 RTP/AVP 0", [](SdpModel& m) { m.append(0, {"a=x"}); },
       "v=0\nm=audio 9 RTP/AVP 0\na=x\n"},
      {"append nothing leaves an unterminated end alone", "v=0\nm=audio 9 RTP/AVP 0",
       [](SdpModel& m) { m.append(0, {}); }, "v=0\nm=audio 9 RTP/AVP 0"},
      {"lone CR at the end becomes CRLF, and so do the new lines", "v=0\nm=audio 9 RTP/AVP 0\r",
       [](SdpModel& m) {
         m.append(0, {"a=x", "a=y"});
       },
       "v=0\nm=audio 9 RTP/AVP 0\r\na=x\r\na=y\r\n"},
      {"remove every matching line", "m=video 9 RTP/AVP 96\na=ssrc:1 a\na=mid:0\na=ssrc:2 b\n",
       [](SdpModel& m) { m.remove(0, "a=ssrc:"); }, "m=video 9 RTP/AVP 96\na=mid:0\n"},
      {"remove keeps the m= line", two, [](SdpModel& m) { m.remove(1, "m="); }, two},
      {"remove of an unterminated last line", "m=video 9 RTP/AVP 96\na=mid:0\na=x",
       [](SdpModel& m) { m.remove(0, "a=x"); }, "m=video 9 RTP/AVP 96\na=mid:0\n"},
      {"edits of a section past the end do nothing", two,
       [](SdpModel& m) {
         m.append(2, {"a=x"});
         m.remove(2, "a=");
         reject_section(m, 2);
         m.set_media_line(2, "m=x");
       },
       two},
      {"reject swaps the direction for inactive", two, [](SdpModel& m) { reject_section(m, 0); },
       "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=inactive\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n"},
      {"reject of a section without a direction", two, [](SdpModel& m) { reject_section(m, 1); },
       two + "a=inactive\r\n"},
      {"reject twice is reject once", two,
       [](SdpModel& m) {
         reject_section(m, 0);
         reject_section(m, 0);
       },
       "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=inactive\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n"},
      {"bundle-only on port 0 moves to port 9", "m=video 0 RTP/AVP 96\na=bundle-only\na=mid:1\n", compat_offer,
       "m=video 9 RTP/AVP 96\na=mid:1\n"},
      {"bundle-only on another port stays", "m=video 7 RTP/AVP 96\na=bundle-only\n", compat_offer,
       "m=video 7 RTP/AVP 96\na=bundle-only\n"},
      {"bundle credentials replace a section's own",
       "v=0\na=group:BUNDLE a b\nm=video 9 RTP/AVP 96\na=mid:a\na=ice-ufrag:U\na=ice-pwd:P\n"
       "m=audio 9 RTP/AVP 0\na=ice-ufrag:u\na=mid:b\na=candidate:1 1 udp 1 10.0.0.2 5 typ host\na=ice-pwd:p\n"
       "a=end-of-candidates\na=rtcp-mux",
       normalize_bundle,
       "v=0\na=group:BUNDLE a b\nm=video 9 RTP/AVP 96\na=mid:a\na=ice-ufrag:U\na=ice-pwd:P\n"
       "m=audio 9 RTP/AVP 0\na=mid:b\na=rtcp-mux\na=ice-ufrag:U\na=ice-pwd:P\n"},
      {"a section outside the group keeps its credentials",
       "v=0\na=group:BUNDLE a b\nm=video 9 RTP/AVP 96\na=mid:a\na=ice-ufrag:U\na=ice-pwd:P\n"
       "m=audio 9 RTP/AVP 0\na=mid:c\na=ice-ufrag:u\na=ice-pwd:p\n",
       normalize_bundle,
       "v=0\na=group:BUNDLE a b\nm=video 9 RTP/AVP 96\na=mid:a\na=ice-ufrag:U\na=ice-pwd:P\n"
       "m=audio 9 RTP/AVP 0\na=mid:c\na=ice-ufrag:u\na=ice-pwd:p\n"},
      {"a group line after the first m= line is not the session's",
       "v=0\nm=video 9 RTP/AVP 96\na=group:BUNDLE a b\na=mid:a\na=ice-ufrag:U\na=ice-pwd:P\n"
       "m=audio 9 RTP/AVP 0\na=mid:b\na=ice-ufrag:u\na=ice-pwd:p\n",
       normalize_bundle,
       "v=0\nm=video 9 RTP/AVP 96\na=group:BUNDLE a b\na=mid:a\na=ice-ufrag:U\na=ice-pwd:P\n"
       "m=audio 9 RTP/AVP 0\na=mid:b\na=ice-ufrag:u\na=ice-pwd:p\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edited(c.in, c.edit), c.out);
  }
}

TEST(SdpEdit, BundledSectionsTakeTheFirstSectionsCredentials) {
  std::string out = edited(offer_text(), normalize_bundle);
  auto s = parse_sdp_sections(out);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(out.find("BBBB"), std::string::npos) << out;
  EXPECT_EQ(out.find("a=candidate:"), std::string::npos) << "candidates of the old credentials go";
  std::string audio = out.substr(out.find("m=audio"), out.find("m=application") - out.find("m=audio"));
  EXPECT_NE(audio.find("a=ice-ufrag:AAAA\r\n"), std::string::npos) << audio;
  EXPECT_NE(audio.find("a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"), std::string::npos) << audio;
  // The data channel already had them: untouched.
  EXPECT_EQ(out.substr(out.find("m=application")), offer_text().substr(offer_text().find("m=application")));

  // No group, one mid, or a first section without credentials: nothing to do.
  for (const std::string& sdp :
       {std::string("v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=ice-ufrag:A\r\n"),
        std::string("v=0\r\na=group:BUNDLE 0\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\na=ice-ufrag:A\r\n"),
        std::string("v=0\r\na=group:BUNDLE 0 1\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\nm=audio 9 RTP/AVP 0\r\na=mid:1\r\n"
                    "a=ice-ufrag:B\r\na=ice-pwd:b\r\n"),
        std::string("v=0\r\na=group:BUNDLE 7 1\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\n")})
    EXPECT_EQ(edited(sdp, normalize_bundle), sdp);
}

TEST(SdpEdit, OnlyBundleOnlySectionsMoveToPortNine) {
  // A declined section (port 0, no bundle-only) keeps its port even when a later one moves.
  std::string sdp =
      "v=0\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=bundle-only\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  std::string out = edited(sdp, compat_offer);
  EXPECT_EQ(out,
            "v=0\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n");
}

TEST(SdpEdit, AnswerGetsOfferedFormatsAndExtensionsOrIsDeclined) {
  MediaEngine media;
  ASSERT_TRUE(media.register_default_codecs().ok());
  ASSERT_TRUE(media.register_header_extension({kPlayoutDelayUri, MediaKind::Video, std::nullopt}).ok());
  // webrtcbin's answer: H.264 accepted without its profile, no extensions, and mono Opus
  // accepted though the engine only knows it in stereo.
  std::string answer =
      "v=0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 "
      "packetization-mode=1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=sendrecv\r\na=rtpmap:111 opus/48000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  std::string offer = offer_text();
  offer.replace(offer.find("opus/48000/2"), 12, "opus/48000/1");
  auto complete = [&](const std::string& offer_sdp) {
    return edited(answer, [&](SdpModel& m) { complete_answer(media, SdpModel::parse(offer_sdp), m); });
  };
  // The whole text: only the lines named change, each section keeps its order.
  EXPECT_EQ(complete(offer),
            "v=0\r\ns=-\r\nt=0 0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=extmap:12 " +
                std::string(kPlayoutDelayUri) +
                "\r\n"
                "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtpmap:111 opus/48000\r\na=inactive\r\n"
                "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n");
  auto out = parse_sdp_sections(complete(offer));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].codec(102)->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  ASSERT_EQ(out[0].extmaps.size(), 1u);
  EXPECT_EQ(out[0].extmaps[0].id, 12);
  EXPECT_EQ(out[0].extmaps[0].uri, kPlayoutDelayUri);
  EXPECT_EQ(out[0].direction, "recvonly");
  EXPECT_EQ(out[1].direction, "inactive");
  EXPECT_EQ(out[2].mid, "2");
  // Against an offer whose lines do not read, nothing is added and nothing breaks.
  EXPECT_EQ(parse_sdp_sections(complete("v=0\r\nm=video x y z\r\na=rtpmap:q\r\n"))[0].extmaps.size(), 0u);
}

}  // namespace
}  // namespace rtc::detail
