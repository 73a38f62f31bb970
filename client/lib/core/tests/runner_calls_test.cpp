// The runner's calls as one end writes them and the other reads them back.
#include "runner_calls.h"

#include <gtest/gtest.h>

#include <limits>

namespace app {
namespace {

// What the keyboard hook sends is what the remote screen reads, at the edges of each member.
TEST(RunnerCallRoundTrip, KeyEventsAsTheScreenReadsThem) {
  const KeyEventCall cases[] = {
      {0x1E, 0x41, true},   {0x1E, 0x41, false},
      {0xE04D, 0x27, true},  // an extended key
      {0x72, 0x15, true},    // Hangul
      {0, 0, false},        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), true},
  };
  for (const KeyEventCall& c : cases) {
    QVariantMap written = encodeKeyEvent(c);
    EXPECT_EQ(written.keys(), (QStringList{"pressed", "scanCode", "vkCode"}));
    auto read = decodeKeyEvent(written);
    ASSERT_TRUE(read) << read.refusal.message.toStdString();
    EXPECT_EQ(*read, c) << c.scanCode;
  }
}

// A member missing or of another type than the hook sends is refused, never read as 0 or false.
TEST(RunnerCalls, AKeyEventWithAMemberOfTheWrongTypeIsRefused) {
  const QVariantMap good = encodeKeyEvent({0x1E, 0x41, true});
  struct Case {
    const char* key;
    QVariant value;  // invalid: the member is left out
  };
  const Case cases[] = {
      {"scanCode", QVariant()},
      {"scanCode", QString("30")},
      {"scanCode", 30.0},
      {"scanCode", true},
      {"scanCode", QVariant::fromValue<qint64>(4294967296LL)},
      {"scanCode", QVariant::fromValue(nullptr)},
      {"vkCode", QVariant()},
      {"vkCode", QString("65")},
      {"vkCode", 65.5},
      {"vkCode", false},
      {"pressed", QVariant()},
      {"pressed", 1},
      {"pressed", QString("true")},
  };
  for (const Case& c : cases) {
    QVariantMap call = good;
    if (c.value.isValid())
      call.insert(c.key, c.value);
    else
      call.remove(c.key);
    auto read = decodeKeyEvent(call);
    SCOPED_TRACE(std::string(c.key) + " " + c.value.toString().toStdString());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.refusal.kind, MethodReply::Kind::error);
    EXPECT_EQ(read.refusal.code, "bad-arguments");
    EXPECT_TRUE(read.refusal.message.contains(c.key)) << read.refusal.message.toStdString();
  }
  EXPECT_FALSE(decodeKeyEvent(QVariantList{30, 65, true}));
  // An integer of the other width is the same key.
  QVariantMap wide = good;
  wide.insert("scanCode", QVariant::fromValue<qint64>(0x1E));
  EXPECT_EQ(decodeKeyEvent(wide)->scanCode, 0x1E);
}

// What the app submits is what the runner's decoder reads, with the bytes shared on the way.
TEST(RunnerCallRoundTrip, VideoFramesAsTheDecoderReadsThem) {
  const QByteArray unit("\x00\x00\x01\x65\x88", 5);
  const GameStreamVideoFrameCall cases[] = {
      {unit, "h264", 0, 0, true, 60, true},
      {unit, "h265", 4294967295LL, -5, false, 1, false},
      {unit, "av1", 7, 123456789012LL, false, 240, true},
      {QByteArray(static_cast<qsizetype>(kMaxVideoFrameBytes), '\x01'), "h264", 1, 2, false, 30, true},
  };
  for (const GameStreamVideoFrameCall& c : cases) {
    auto read = decodeGameStreamVideoFrame(encodeGameStreamVideoFrame(c));
    ASSERT_TRUE(read) << read.refusal.code.toStdString();
    EXPECT_EQ(*read, c) << c.codec.toStdString() << " " << c.frameIndex;
    EXPECT_EQ(read->data.constData(), c.data.constData()) << "the unit was copied";
  }
  // The time stamp and the display flag may be left out; another member's absence refuses.
  QVariantMap lean = encodeGameStreamVideoFrame(cases[0]);
  lean.remove("timestamp");
  lean.remove("display");
  EXPECT_EQ(*decodeGameStreamVideoFrame(lean), cases[0]);
  struct Refusal {
    const char* what;
    QVariantMap call;
    bool decodable;
    QString code;
  };
  auto without = [&](const char* key) {
    QVariantMap m = encodeGameStreamVideoFrame(cases[0]);
    m.remove(key);
    return m;
  };
  auto with = [&](const char* key, QVariant v) {
    QVariantMap m = encodeGameStreamVideoFrame(cases[0]);
    m.insert(key, v);
    return m;
  };
  const Refusal refusals[] = {
      {"a codec the decoder lacks", encodeGameStreamVideoFrame(cases[0]), false, "unsupported_codec"},
      {"an upper-case codec", with("codec", "H264"), true, "unsupported_codec"},
      {"a codec before the data", with("data", QByteArray()), false, "unsupported_codec"},
      {"no data", without("data"), true, "invalid_access_unit"},
      {"one byte over", with("data", QByteArray(static_cast<qsizetype>(kMaxVideoFrameBytes) + 1, '\0')), true,
       "invalid_access_unit"},
      {"no key-frame flag", without("isKeyframe"), true, "invalid_frame_index"},
      {"an index past 32 bits", with("frameIndex", QVariant::fromValue<qint64>(4294967296LL)), true,
       "invalid_frame_index"},
      {"fps 241", with("fps", 241), true, "invalid_frame_index"},
  };
  for (const Refusal& r : refusals) {
    auto read = decodeGameStreamVideoFrame(r.call, [&](const QString&) { return r.decodable; });
    ASSERT_FALSE(read) << r.what;
    EXPECT_EQ(read.refusal.code, r.code) << r.what;
  }
  EXPECT_EQ(decodeGameStreamVideoFrame(QString("x")).refusal.code, "invalid_arguments");
}

}  // namespace
}  // namespace app
