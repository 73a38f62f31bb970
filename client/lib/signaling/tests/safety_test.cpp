#include "ice_candidate_safety.h"

#include <gtest/gtest.h>

#include "async_task.h"

namespace app {
namespace {

QString sdpWith(const QString& body) { return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n" + body; }

TEST(RemoteSdpValidation, EachCheckFailsWithItsMessageInOrder) {
  const QString ok = sdpWith("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n");
  QString exactlyMax = ok;
  while (exactlyMax.size() + 101 < 262144) exactlyMax += "a=" + QString(97, u'x') + "\r\n";
  exactlyMax += "a=" + QString(262144 - exactlyMax.size() - 4, u'y') + "\r\n";
  // 4096 code units of non-BMP text are 2048 characters but 4096 UTF-16 units.
  QString astral;
  for (int i = 0; i < 8193; ++i) astral += QString::fromUcs4(U"\U0001F600", 1);
  QString manyMedia = sdpWith("");
  for (int i = 0; i < 33; ++i) manyMedia += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  QString manyLines = sdpWith("m=audio 9 RTP 0\r\n");
  while (manyLines.count(u'\n') < 4096) manyLines += "a=x\n";
  struct Case {
    const char* name;
    QString sdp;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"crlf offer", ok, nullptr},
      {"lf offer", QString(ok).replace("\r\n", "\n"), nullptr},
      {"exactly 262144", exactlyMax, nullptr},
      {"empty", "", "Remote SDP size is outside the safe limit"},
      {"262145", exactlyMax + "a", "Remote SDP size is outside the safe limit"},
      {"NUL", sdpWith(QString("m=audio 9 RTP 0\r\na=x") + QChar(u'\0') + "\r\n"), "Remote SDP contains a NUL byte"},
      {"4097 parts", manyLines, "Remote SDP has too many lines"},
      {"16384 line plus CR", sdpWith("m=audio 9 RTP 0\r\na=" + QString(16382, u'x') + "\r\n"), nullptr},
      {"16385 line", sdpWith("m=audio 9 RTP 0\r\na=" + QString(16383, u'x') + "\r\n"), "Remote SDP line is too long"},
      {"line long in UTF-16 units", sdpWith("m=audio 9 RTP 0\r\na=" + astral + "\r\n"), "Remote SDP line is too long"},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\nm=audio 9 RTP 0\r\n", "Remote SDP is missing required sections"},
      {"no media", sdpWith("a=group:BUNDLE 0\r\n"), "Remote SDP is missing required sections"},
      {"32 media", sdpWith(QString("m=video 9 RTP 96\r\n").repeated(32)), nullptr},
      {"33 media", manyMedia, "Remote SDP has too many media sections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status checked = checkRemoteSdpForNative(c.sdp);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error();
    } else {
      EXPECT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.error);
      EXPECT_EQ(checked.kind(), base::ErrorKind::invalid_data);
    }
  }
}

TEST(RemoteSdpMediaIds, SectionsKeepTheirLastNonEmptyMid) {
  QString sdp =
      "v=0\r\na=mid:before\r\nm=audio 9 RTP 0\r\n  a=mid: audio \r\nm=video 9 RTP 96\r\nm=application 9 DTLS\n"
      "a=mid:first\na=mid:second\nm=video 9 RTP 97\na=mid:kept\na=mid:   \n";
  IceMediaIds mids = parseIceMediaMids(sdp);
  ASSERT_EQ(mids.size(), 4u);
  EXPECT_EQ(mids[0], QString("audio"));
  EXPECT_EQ(mids[1], std::nullopt);
  EXPECT_EQ(mids[2], QString("second"));
  EXPECT_EQ(mids[3], QString("kept"));
  EXPECT_EQ(countRemoteSdpMediaSections(sdp), 4);
  // Lines are not trimmed when counting sections.
  EXPECT_EQ(countRemoteSdpMediaSections("v=0\n m=audio\nm=video\n"), 1);
}

TEST(RemoteIceCandidate, NormalisationTable) {
  IceMediaIds noMidThenOne{std::nullopt, QString("1")};
  IceMediaIds audioVideo{QString("audio"), QString("video")};
  QString c4096 = "candidate:" + QString(4086, u'x');
  struct Case {
    const char* name;
    QString candidate;
    IceMediaIds mids;
    std::optional<int> index;
    std::optional<QString> mid;
    std::optional<NormalizedIceCandidate> want;
  } cases[] = {
      {"4096 after trim", "  " + c4096 + "\n", audioVideo, 0, QString("audio"),
       NormalizedIceCandidate{c4096, "audio", 0}},
      {"4097", c4096 + "x", audioVideo, 0, QString("audio"), std::nullopt},
      {"blank", "   ", audioVideo, 0, QString("audio"), std::nullopt},
      {"mid from index", "candidate:1", noMidThenOne, 1, QString(""), NormalizedIceCandidate{"candidate:1", "1", 1}},
      {"index past list", "candidate:1", noMidThenOne, 2, QString(""), std::nullopt},
      {"index on section without mid", "candidate:1", noMidThenOne, 0, std::nullopt, std::nullopt},
      {"index from mid", "candidate:1", audioVideo, std::nullopt, QString(" video "),
       NormalizedIceCandidate{"candidate:1", "video", 1}},
      {"negative index is none", "candidate:1", audioVideo, -1, QString("video"),
       NormalizedIceCandidate{"candidate:1", "video", 1}},
      {"unknown mid keeps no index", "candidate:1", audioVideo, std::nullopt, QString("data"),
       NormalizedIceCandidate{"candidate:1", "data", std::nullopt}},
      {"neither", "candidate:1", audioVideo, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeRemoteIceCandidate(c.candidate, c.mids, c.index, c.mid);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->candidate, c.want->candidate);
    EXPECT_EQ(got->sdpMid, c.want->sdpMid);
    EXPECT_EQ(got->sdpMLineIndex, c.want->sdpMLineIndex);
  }
}

}  // namespace
}  // namespace app
