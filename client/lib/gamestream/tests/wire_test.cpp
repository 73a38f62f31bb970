#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "crypto/gamestream_media.h"
#include "gamestream_wire.h"
#include "gamestream_host/input_packets.h"

namespace app {
namespace {

const QString kToken = QString(43, 'A');
const QString kPin = QString(64, 'a');

TEST(GameStreamEndpoint, ExpiryWindowAndPinForms) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::int64_t expiry;
    QString pin;
    const char* refused;  // nullptr: accepted
  } cases[] = {
      {now + 120000, kPin, nullptr},
      {now + 120001, kPin, "expiresAtMs"},
      {now, kPin, "expiresAtMs"},
      {now + 1000, "  " + QString(64, 'A') + " ", nullptr},
      {now + 1000, QString(63, 'a'), "certificateSha256"},
  };
  for (const auto& c : cases) {
    auto e = gsValidateEndpoint("viewer-1", "host-1", kToken, c.expiry, c.pin, 47989, std::nullopt, false, now);
    if (e) {
      EXPECT_EQ(c.refused, nullptr) << c.expiry;
      EXPECT_EQ(e->certificateSha256, kPin);
    } else {
      ASSERT_NE(c.refused, nullptr) << e.err().text;
      EXPECT_EQ(e.err().name, c.refused);
    }
  }
  EXPECT_EQ(gsValidateEndpoint("viewer 1", "host-1", kToken, now + 1, kPin, 47989, std::nullopt, false, now).err().name,
            "viewerClientId");
  EXPECT_EQ(
      gsValidateEndpoint("v", "h", kToken, now + 1, kPin, 47989, GameStreamUdpTarget{"host.lan", 1, 2, 3}, false, now)
          .err()
          .text,
      "must contain valid IPv4 video/audio/control endpoints");
}

TEST(GameStreamServerInfo, CodecTableAndRefusals) {
  const QString base =
      "<root><hostname>box</hostname><PairStatus>1</PairStatus><QualityControlVersion>2</QualityControlVersion>";
  auto info = *ServerInfo::fromXml(base + "<ServerCodecModeSupport>769</ServerCodecModeSupport></root>");
  EXPECT_EQ(info.codecs.size(), 3u);
  EXPECT_TRUE(info.paired);
  EXPECT_EQ(info.qualityControlVersion, 2);
  EXPECT_EQ(ServerInfo::fromXml(base + "<ServerCodecModeSupport>0x1001</ServerCodecModeSupport>")->unknownCodecFlags,
            0x1000u);
  EXPECT_EQ(ServerInfo::fromXml(base + "<ServerCodecModeSupport>1</ServerCodecModeSupport>"
                                       "<ServerCodecModeSupport>1</ServerCodecModeSupport>")
                .error(),
            "Host response must contain one ServerCodecModeSupport element");
  auto negative = ServerInfo::fromXml(base + "<ServerCodecModeSupport> -1 </ServerCodecModeSupport>");
  EXPECT_EQ(negative.error(), "Invalid ServerCodecModeSupport: \"-1\"");
  EXPECT_EQ(negative.kind(), base::ErrorKind::invalid_data);

  const std::vector<GsVideoCodec> decodable{GsVideoCodec::h264, GsVideoCodec::h265};
  EXPECT_EQ(*selectGameStreamVideoCodec(decodable, info.codecs, std::nullopt), GsVideoCodec::h265);
  EXPECT_EQ(*selectGameStreamVideoCodec(decodable, info.codecs, GsVideoCodec::av1), GsVideoCodec::h264);
  EXPECT_EQ(selectGameStreamVideoCodec({GsVideoCodec::h265}, {GsVideoCodec::h264}, GsVideoCodec::h264).error(),
            "No common GameStream codec between host and configured decoder");
}

TEST(GameStreamServerInfo, DesktopSizeOnlyWhenBothSidesAreLaunchable) {
  const QString base = "<root><ServerCodecModeSupport>1</ServerCodecModeSupport>";
  struct Case {
    QString elements;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {"<DesktopWidth>2560</DesktopWidth><DesktopHeight>1440</DesktopHeight>", std::make_pair(2560, 1440)},
      {"<DesktopWidth> 1280 </DesktopWidth><DesktopHeight>720</DesktopHeight>", std::make_pair(1280, 720)},
      {"<DesktopWidth>7680</DesktopWidth><DesktopHeight>4320</DesktopHeight>", std::make_pair(7680, 4320)},
      {"", std::nullopt},
      {"<DesktopWidth>1920</DesktopWidth>", std::nullopt},
      {"<DesktopWidth>7681</DesktopWidth><DesktopHeight>1080</DesktopHeight>", std::nullopt},
      {"<DesktopWidth>1920</DesktopWidth><DesktopHeight>4321</DesktopHeight>", std::nullopt},
      {"<DesktopWidth>0</DesktopWidth><DesktopHeight>1080</DesktopHeight>", std::nullopt},
      {"<DesktopWidth>-1920</DesktopWidth><DesktopHeight>1080</DesktopHeight>", std::nullopt},
      {"<DesktopWidth>1920x</DesktopWidth><DesktopHeight>1080</DesktopHeight>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elements.toStdString());
    EXPECT_EQ(ServerInfo::fromXml(base + c.elements + "</root>")->desktopSize, c.size);
  }
}

QString keys(const QByteArray& session = QByteArray(16, 's'), const QByteArray& audio = QByteArray(16, 'a')) {
  QString x = "<sessionkey>" + session.toBase64() + "</sessionkey><iv>" + QByteArray(16, 'i').toBase64() + "</iv>";
  if (!audio.isNull()) x += "<audiokey>" + audio.toBase64() + "</audiokey>";
  return x;
}

TEST(GameStreamLaunchReply, KeysCodecAndLegacy) {
  const std::vector<GsVideoCodec> decodable{GsVideoCodec::h264, GsVideoCodec::h265};
  auto r =
      *GameStreamLaunchResponse::fromXml("<root>" + keys() +
                                             "<codec>256</codec><width>1280</width><height>720</height>"
                                             "<gamesession>42</gamesession><qualityprotocol>2</qualityprotocol></root>",
                                         decodable, GsVideoCodec::h265);
  EXPECT_EQ(r.codec, GsVideoCodec::h265);
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.gameSession, 42);
  EXPECT_EQ(r.qualityProtocol, 2);
  EXPECT_EQ(r.keys.audioKey[0], 'a');

  auto legacy = *GameStreamLaunchResponse::fromXml("<root>" + keys() + "</root>", decodable, GsVideoCodec::h264);
  EXPECT_TRUE(legacy.legacy);
  // Without an audio key the audio is sealed under the session key; a key given equal to it is
  // taken as it is.
  for (const QByteArray& audio : {QByteArray(), QByteArray(16, 's')}) {
    auto same = *GameStreamLaunchResponse::fromXml("<root>" + keys(QByteArray(16, 's'), audio) + "</root>", decodable,
                                                   GsVideoCodec::h264);
    EXPECT_EQ(same.keys.audioKey, same.keys.sessionKey);
    EXPECT_EQ(same.keys.audioKey[0], 's');
  }
  struct Refused {
    QString body;
    GsVideoCodec requested;
    const char* text;
  } refused[] = {
      {"<root>" + keys() + "</root>", GsVideoCodec::h265, "Legacy launch response omitted codec for h265"},
      {"<root>" + keys(QByteArray(15, 's')) + "</root>", GsVideoCodec::h264, "Invalid session key length: 15"},
      {"<root>" + keys(QByteArray(16, 's'), QByteArray(8, 'a')) + "</root>", GsVideoCodec::h264,
       "Invalid audio key length: 8"},
      {"<root>" + keys(QByteArray(16, 's'), QByteArray()) + "<audiokey x=\"1\">YWFh</audiokey></root>",
       GsVideoCodec::h264, "Invalid audio key element"},
      {"<root>" + keys() + "<codec>512</codec></root>", GsVideoCodec::h264,
       "Host selected av1, but h264 was requested and av1 is not decodable here"},
      {"<root>" + keys() + "<codec a=\"1\">1</codec></root>", GsVideoCodec::h264, "Invalid codec element"},
  };
  for (const auto& c : refused) {
    auto read = GameStreamLaunchResponse::fromXml(c.body, decodable, c.requested);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.text);
  }
}

TEST(GameStreamMedia, PunchNonceAndAudioSequence) {
  EXPECT_EQ(gameStreamMediaPunch(std::nullopt), QByteArray(1, '\0'));
  EXPECT_EQ(gameStreamMediaPunch(0), QByteArray(1, '\0'));
  EXPECT_EQ(gameStreamMediaPunch(4294967296LL), QByteArray(1, '\0'));
  EXPECT_EQ(gameStreamMediaPunch(67305985).toHex(), "0001020304");

  const std::uint8_t iv[16] = {9, 9, 9, 9, 9, 9};
  const auto n = crypto::gamestream::media_nonce(iv, 16909060, 1286);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(n.data()) + 6, 6).toHex(), "010203040506");

  GsSequenceTracker t;
  struct Step {
    int seq;
    bool accepted;
    int lost;
  } steps[] = {{65534, true, 0}, {65534, false, 0}, {5, true, 6}, {65534, false, 0}, {6, true, 0}};
  for (const auto& s : steps) {
    auto o = t.observe(static_cast<std::uint16_t>(s.seq));
    EXPECT_EQ(o.accepted, s.accepted) << s.seq;
    EXPECT_EQ(o.lost, s.lost) << s.seq;
  }
}

// Forged datagrams in a flood: the first warned at once, then one warning a second with the
// count of refusals since the last.
TEST(GameStreamMedia, RefusedDatagramsAreWarnedAboutAtMostOnceASecond) {
  const QString text = "GCM decryption failed: authentication tag mismatch";
  struct Step {
    std::int64_t atMs;
    std::optional<QString> warning;
  };
  const Step steps[] = {
      {5000, text},
      {5010, std::nullopt},
      {5500, std::nullopt},
      {5999, std::nullopt},
      {6000, text + " (4 datagrams since the last warning)"},
      {6500, std::nullopt},
      {7001, text + " (2 datagrams since the last warning)"},
      {60000, text + " (1 datagrams since the last warning)"},
  };
  GsGcmFailureWarnings warnings;
  for (const Step& s : steps) EXPECT_EQ(warnings.failed(s.atMs), s.warning) << s.atMs;
}

TEST(GameStreamInput, RecordsAsTheHostReadsThem) {
  auto hex = [](GsInputType t, QVariantMap f) { return gsInputPayload(t, f).value_or(QByteArray("none")).toHex(); };
  EXPECT_EQ(gsControlMessage(gsInput, 7, *gsInputPayload(GsInputType::keyDown, {{"keyCode", 0x1E}})).toHex(),
            "01"
            "07000000"
            "041e000000");
  EXPECT_EQ(hex(GsInputType::mouseAbsolute, {{"x", static_cast<int>(std::lround(0.5 * 65535))}, {"y", 70000}}),
            "060080ffff");
  EXPECT_EQ(hex(GsInputType::mouseMove, {{"dx", -40000}, {"dy", 3.9}}), "0100800300");
  EXPECT_EQ(hex(GsInputType::mouseScroll, {{"scroll", 500}}), "037f00");
  EXPECT_EQ(hex(GsInputType::gamepadState, {{"eventType", "rumble"}}), QByteArray("none").toHex());
  EXPECT_EQ(hex(GsInputType::gamepadState, {{"eventType", "axis"}, {"gamepadId", 300}, {"axis", 1}, {"value", 2.0}}),
            "1003ff010000803f");
  EXPECT_FALSE(gameStreamInputRequiresReliability(GsInputType::gamepadState, {{"eventType", "axis"}}));
  EXPECT_EQ(gameStreamReliableInputTarget(GsInputType::mouseButton, {{"button", 0}}), "mouse:0");

  auto text = *gsInputPayload(GsInputType::text, {{"text", QString(5000, 'x')}});
  EXPECT_EQ(text.size(), 3 + 4096);
  EXPECT_EQ(text.mid(1, 2).toHex(), "0010");
  // 4095 ASCII bytes then a 3-byte character: the cut keeps the text whole-charactered.
  auto mixed = *gsInputPayload(GsInputType::text, {{"text", QString(4095, 'x') + QString::fromUtf8("\xe2\x82\xac")}});
  EXPECT_EQ(mixed.size(), 3 + 4095);
  EXPECT_FALSE(gsInputPayload(GsInputType::text, {{"text", ""}}));
}

// What the app writes, read by the host's own reader of the records.
TEST(GameStreamInput, HostReadsTheHeldKeysOfTheAppsRecords) {
  using gamestream_host::InputKey;
  using gamestream_host::InputTransition;
  struct Case {
    GsInputType type;
    QVariantMap fields;
    std::vector<InputTransition> held;
  } cases[] = {
      {GsInputType::keyDown, {{"keyCode", 0x1E}}, {{InputKey::key(0x1E), true}}},
      {GsInputType::keyUp, {{"keyCode", 0xA0}, {"modifiers", 1}}, {{InputKey::key(0xA0), false}}},
      {GsInputType::mouseButton, {{"button", 3}, {"pressed", true}}, {{InputKey::mouse_button(3), true}}},
      {GsInputType::lockKeys,
       {{"states", 5}, {"mask", 7}},
       {{InputKey::lock_key(0), true}, {InputKey::lock_key(1), false}, {InputKey::lock_key(2), true}}},
      {GsInputType::gamepadState,
       {{"eventType", "button"}, {"gamepadId", 1}, {"button", 4}, {"pressed", true}},
       {{InputKey::gamepad_button(1, 4), true}}},
      {GsInputType::gamepadState, {{"eventType", "connected"}, {"gamepadId", 2}}, {}},
      {GsInputType::gamepadState, {{"eventType", "axis"}, {"gamepadId", 0}, {"axis", 2}, {"value", -0.5}}, {}},
      {GsInputType::mouseMove, {{"dx", 1}, {"dy", 2}}, {}},
      {GsInputType::mouseAbsolute, {{"x", 1}, {"y", 2}}, {}},
      {GsInputType::mouseScroll, {{"scroll", 1}}, {}},
      {GsInputType::mouseScroll2D, {{"dx", 1}, {"dy", 2}}, {}},
      {GsInputType::text, {{"text", "hi"}}, {}},
  };
  for (const Case& c : cases) {
    const QByteArray body = gsControlMessage(gsInput, 9, *gsInputPayload(c.type, c.fields));
    auto read = gamestream_host::input_order_keys(
        std::span(reinterpret_cast<const std::uint8_t*>(body.constData()), static_cast<std::size_t>(body.size())));
    ASSERT_TRUE(read.ok()) << body.toHex().toStdString() << ": " << read.error();
    EXPECT_EQ(std::vector<InputTransition>(read->begin(), read->end()), c.held) << body.toHex().toStdString();
  }
}

TEST(GameStreamControlAnswers, DisplayModesChangeAndCommit) {
  QByteArray modes = QByteArray::fromHex(
      "11"
      "01000000"
      "8007"
      "3804"
      "02"
      "000a"
      "a005"
      "3c00"
      "0000"
      "1004"
      "3c00");
  auto a = *gsParseDisplayModes(modes);
  ASSERT_EQ(a.modes.size(), 1u);
  EXPECT_EQ(a.modes[0], (GsHostDisplayMode{2560, 1440, 60}));
  EXPECT_EQ(a.current, (GsHostDisplayMode{1920, 1080, 0}));
  EXPECT_EQ(gsParseDisplayModes(modes.left(21)).error(), "Display mode response has invalid length");
  EXPECT_EQ(gsParseDisplayChange(QByteArray::fromHex("12010000000280073804")).error(),
            "Display change response is invalid");
  EXPECT_TRUE(gsParseDisplayChange(QByteArray::fromHex("12010000000180073804"))->ok);
  EXPECT_EQ(GsQualityCommit::fromPacket(QByteArray::fromHex("1305000000"
                                                            "00050000"
                                                            "d0020000"))
                ->height,
            720u);
  EXPECT_EQ(GsQualityCommit::fromPacket(QByteArray::fromHex("1305000000"
                                                            "01200000"
                                                            "d0020000"))
                .error(),
            "Invalid committed stream dimensions");
}

}  // namespace
}  // namespace app
