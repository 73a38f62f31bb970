// The shared video decoder on real streams of libx264, libx265 and libsvtav1: what it hands out,
// what it refuses, and which codecs open.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "logging/setup.h"
#include "media/library_log.h"
#include "media/video_decoder.h"
#include "test_support/media.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace media {
namespace {

struct Seen {
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::Other;
  std::int64_t pts = 0;
  double distance = 0, distance_to_later = 0;  // to its own source picture, and to one three later
};

class Collect final : public PictureSink {
 public:
  void picture(Picture& p) override {
    Seen s{p.width(), p.height(), p.format(), p.pts()};
    const int i = static_cast<int>(p.pts());
    s.distance = test_support::pattern_distance(p.plane(0), p.stride(0), p.width(), p.height(), i);
    s.distance_to_later = test_support::pattern_distance(p.plane(0), p.stride(0), p.width(), p.height(), i + 3);
    seen.push_back(s);
  }
  std::vector<Seen> seen;
};

std::vector<test_support::EncodedFrame> encode_or_skip(const std::string& encoder, int w, int h, int count) {
  try {
    return test_support::encode_video(encoder, w, h, count, count);
  } catch (const std::runtime_error& e) {
    return {};
  }
}

TEST(VideoDecoder, EachCodecHandsOutTheSentPicturesOnePerUnit) {
  const bool no_render_node = !std::filesystem::exists("/dev/dri");
  struct Case {
    Codec codec;
    const char* encoder;
    Acceleration acceleration;
  } cases[] = {
      {Codec::H264, "libx264", Acceleration::Software},
      {Codec::H264, "libx264", Acceleration::Auto},
      {Codec::H265, "libx265", Acceleration::Software},
      {Codec::AV1, "libsvtav1", Acceleration::Software},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    auto units = encode_or_skip(c.encoder, 320, 240, 12);
    ASSERT_FALSE(units.empty()) << "no " << c.encoder;
    DecoderOptions o;
    o.codec = c.codec;
    o.acceleration = c.acceleration;
    auto decoder = VideoDecoder::open(o);
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    if (c.acceleration == Acceleration::Software || no_render_node) {
      EXPECT_EQ((*decoder)->implementation(), "FFmpeg");
    }
    Collect sink;
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto r = (*decoder)->decode(units[i].data, static_cast<std::int64_t>(i), 1, sink);
      ASSERT_TRUE(r.ok()) << r.err().text;
      EXPECT_EQ(sink.seen.size(), i + 1) << "unit " << i << " gave no picture of its own";
    }
    for (const auto& s : sink.seen) {
      EXPECT_EQ(s.width, 320);
      EXPECT_EQ(s.height, 240);
      EXPECT_NE(s.format, PixelFormat::Other);
      EXPECT_LT(s.distance, 4.0) << "picture " << s.pts;
      EXPECT_GT(s.distance_to_later, 2 * s.distance + 4) << "picture " << s.pts;
    }
  }
}

// A picture of another size than the created one is refused every time, counted, and logged
// once; without a created size pictures take the stream's.
TEST(VideoDecoder, RefusesPicturesOfAnotherSizeThanCreated) {
  auto units = test_support::encode_video("libx264", 320, 240, 3, 3);
  struct Case {
    std::uint32_t width, height;
    bool refused;
  } cases[] = {{640, 480, true}, {320, 240, false}, {0, 0, false}, {320, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    std::vector<std::string> lines;
    DecoderOptions o;
    o.width = c.width;
    o.height = c.height;
    o.log = [&](logging::Level level, const std::string& line) {
      if (level == logging::Level::Error) lines.push_back(line);
    };
    auto decoder = VideoDecoder::open(o);
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    Collect sink;
    for (const auto& u : units) {
      auto r = (*decoder)->decode(u.data, 0, 1, sink);
      EXPECT_EQ(r.ok(), !c.refused);
      if (c.refused) {
        EXPECT_TRUE(r.err().refused);
        EXPECT_EQ(r.err().text, "Decoding failed: decoded picture is 320x240, the decoder was created for " +
                                    std::to_string(c.width) + "x" + std::to_string(c.height));
      }
    }
    EXPECT_EQ(sink.seen.size(), c.refused ? 0u : 3u);
    EXPECT_EQ((*decoder)->refused(), c.refused ? 3u : 0u);
    ASSERT_EQ(lines.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_NE(lines[0].find("; further pictures of another size are refused and only counted"), std::string::npos);
    }
  }
}

TEST(VideoDecoder, CodecsWithoutADecoderDoNotOpenAndBadInputIsAnError) {
  for (auto [codec, text] :
       {std::pair{Codec::VP8, "no FFmpeg vp8 decoder found"}, std::pair{Codec::VP9, "no FFmpeg vp9 decoder found"}}) {
    DecoderOptions o;
    o.codec = codec;
    auto decoder = VideoDecoder::open(o);
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error(), text);
  }
  auto decoder = VideoDecoder::open({});
  ASSERT_TRUE(decoder.ok());
  Collect sink;
  // A slice before any parameter set: nothing to show, and the decoder stays usable.
  const std::vector<std::uint8_t> stray = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x04, 0x10};
  auto stray_result = (*decoder)->decode(stray, 0, 1, sink);
  EXPECT_TRUE(sink.seen.empty());
  // What FFmpeg refused carries its code, the one its text quotes, so no caller reads the text.
  if (!stray_result.ok()) {
    EXPECT_LT(stray_result.err().av_error, 0);
    EXPECT_NE(stray_result.err().text.find("(" + std::to_string(stray_result.err().av_error) + ")"), std::string::npos)
        << stray_result.err().text;
  }
  // An empty unit is refused rather than taken for the end of the stream.
  auto empty = (*decoder)->decode({}, 0, 1, sink);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err().text, "Decoding failed: empty access unit");
  EXPECT_EQ(empty.err().av_error, 0);  // refused before FFmpeg saw it
  auto units = test_support::encode_video("libx264", 64, 64, 2, 2);
  for (const auto& u : units) ASSERT_TRUE((*decoder)->decode(u.data, 1, 1, sink).ok());
  EXPECT_EQ(sink.seen.size(), 2u);
}

TEST(VideoDecoder, ListsTheCodecsWhoseDecoderOpens) {
  EXPECT_EQ(decodable_codecs(), (std::vector<Codec>{Codec::H264, Codec::H265, Codec::AV1}));
}

}  // namespace
}  // namespace media

namespace media {
namespace {

// FFmpeg's lines reach the log under "ffmpeg", ten a second at most, and a decoder's error lines
// are counted; other contexts' errors are not.
TEST(LibraryLog, FfmpegLinesGoThroughTheLogAtMostTenASecond) {
  logging::ScopedCapture capture("trace");
  route_library_log();
  AVClass decoder{};
  decoder.class_name = "h264";
  decoder.item_name = av_default_item_name;
  decoder.version = LIBAVUTIL_VERSION_INT;
  decoder.category = AV_CLASS_CATEGORY_DECODER;
  struct {
    const AVClass* cls;
  } context{&decoder};
  const std::uint64_t before = decoder_errors();
  for (int i = 0; i < 50; ++i) av_log(&context, AV_LOG_ERROR, "error while decoding MB %d 0\n", i);
  av_log(nullptr, AV_LOG_ERROR, "no decoder's\n");
  EXPECT_EQ(decoder_errors() - before, 50u);
  int lines = 0;
  for (const auto& e : capture.sink().events()) {
    if (e.target != "ffmpeg") continue;
    ++lines;
    EXPECT_EQ(e.level, logging::Level::Warn);
    EXPECT_NE(e.message.find("error while decoding MB"), std::string::npos) << e.message;
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 10);
}

}  // namespace
}  // namespace media
