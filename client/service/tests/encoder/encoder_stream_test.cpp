// The software encoders end to end: synthetic NV12 frames in, a bitstream out that ffprobe reads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "encoder/encoder.h"
#include "encoder/encoder_testing.h"
#include "gpu_pipeline/encoder_config.h"
#include "gpu_pipeline/encoder_discovery.h"
#include "logging/setup.h"
#include "test_support/command.h"

namespace {

using gpu_pipeline::VideoCodec;
using test_support::command_output;

// A moving gradient with noise, so that rate control has to work for its bits.
class SyntheticNv12 {
 public:
  SyntheticNv12(std::uint32_t w, std::uint32_t h)
      : w_(w), h_(h), y_(std::size_t(w) * h), uv_(std::size_t(w) * ((h + 1) / 2)) {}

  encoder::Nv12Frame frame(std::uint32_t index) {
    for (std::uint32_t r = 0; r < h_; ++r) {
      std::uint8_t* row = y_.data() + std::size_t(r) * w_;
      for (std::uint32_t c = 0; c < w_; ++c) row[c] = std::uint8_t((c + r + index * 4) + (next() & 0x3F));
    }
    for (std::size_t i = 0; i < uv_.size(); ++i) uv_[i] = std::uint8_t(128 + (next() & 0x0F) - 8);
    return {y_.data(), std::ptrdiff_t(w_), uv_.data(), std::ptrdiff_t(w_), w_, h_};
  }

 private:
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::uint32_t w_, h_;
  std::vector<std::uint8_t> y_, uv_;
  std::uint32_t state_ = 0x12345678;
};

struct Probe {
  std::map<std::string, std::string> stream;
  std::vector<bool> key_frames;
  std::vector<std::string> pict_types;
};

Probe ffprobe(const std::filesystem::path& file, VideoCodec codec) {
  const std::string format = codec == VideoCodec::AV1 ? "-f obu " : "";
  Probe probe;
  std::istringstream s(command_output("ffprobe -v error " + format +
                                      "-select_streams v:0 -show_entries "
                                      "stream=codec_name,profile,has_b_frames,color_range,color_space,color_primaries,"
                                      "color_transfer,width,height -of default=noprint_wrappers=1 '" +
                                      file.string() + "'"));
  for (std::string line; std::getline(s, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) probe.stream[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::istringstream f(command_output("ffprobe -v error " + format +
                                      "-select_streams v:0 -show_entries frame=key_frame,pict_type "
                                      "-of csv=p=0 '" +
                                      file.string() + "'"));
  for (std::string line; std::getline(f, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    probe.key_frames.push_back(line.substr(0, comma) == "1");
    probe.pict_types.push_back(line.substr(comma + 1));
  }
  return probe;
}

struct Case {
  VideoCodec codec;
  const char* extension;
  const char* codec_name;
  const char* profile;
  bool runtime_bitrate;
  // Pictures given before the first access unit comes out, fed as fast as the encoder takes them.
  int held_before_first;
  bool synchronous;  // every later picture comes straight back out too
};

class SoftwareEncoderTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmora_encoder_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static encoder::FfmpegEncoder open(VideoCodec codec, std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, w, h, 60, kbps, codec);
    EXPECT_TRUE(enc.ok()) << enc.error();
    return std::move(enc).value();
  }

  std::filesystem::path dir_;
};

constexpr std::uint64_t kFrameUs = 16'667;

// 120 frames at 60 fps with a forced key frame at 90 and a bitrate drop at 60.
TEST_P(SoftwareEncoderTest, StreamHasProfileColourAndOnlyRequestedKeyFrames) {
  const Case c = GetParam();
  auto enc = open(c.codec, 1280, 720, 8000);
  ASSERT_EQ(enc.codec, c.codec);
  EXPECT_FALSE(enc.surface_input);

  SyntheticNv12 source(1280, 720);
  std::vector<gpu_pipeline::EncodedOutput> units;
  bool bitrate_changed = false;
  for (std::uint32_t i = 0; i < 120; ++i) {
    if (i == 60) {
      auto st = gpu_pipeline::set_bitrate(enc, 1000);
      bitrate_changed = st.ok();
      if (c.runtime_bitrate) {
        EXPECT_TRUE(st.ok()) << st.error();
      } else {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().rfind("Dynamic bitrate change not supported: ", 0), 0u) << st.error();
        // The same refusal once more, told already: only the error comes back.
        logging::ScopedCapture quiet("debug");
        EXPECT_EQ(gpu_pipeline::set_bitrate(enc, 1000, false).error(), st.error());
        EXPECT_TRUE(quiet.lines().empty()) << quiet.lines().front();
      }
    }
    if (i == 90) {
      ASSERT_TRUE(enc.request_key_frame().ok());
    }
    auto out = enc.encode(source.frame(i), i * kFrameUs);
    ASSERT_TRUE(out.ok()) << out.error();
    if (*out) units.push_back(std::move(**out));
  }
  for (;;) {
    auto out = enc.drain_output();
    ASSERT_TRUE(out.ok()) << out.error();
    if (!*out) break;
    units.push_back(std::move(**out));
  }
  // Low-latency encoders hand each picture back at once or within a few pictures.
  ASSERT_GE(units.size(), 110u);

  const auto file = dir_ / (std::string("stream.") + c.extension);
  {
    std::ofstream os(file, std::ios::binary);
    for (const auto& u : units) os.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
  }
  Probe p = ffprobe(file, c.codec);
  EXPECT_EQ(p.stream["codec_name"], c.codec_name);
  EXPECT_EQ(p.stream["profile"], c.profile);
  EXPECT_EQ(p.stream["width"], "1280");
  EXPECT_EQ(p.stream["height"], "720");
  EXPECT_EQ(p.stream["has_b_frames"], "0");
  EXPECT_EQ(p.stream["color_range"], "tv");
  EXPECT_EQ(p.stream["color_space"], "bt709");
  EXPECT_EQ(p.stream["color_primaries"], "bt709");
  EXPECT_EQ(p.stream["color_transfer"], "bt709");
  ASSERT_EQ(p.key_frames.size(), units.size());
  for (std::size_t i = 0; i < p.key_frames.size(); ++i) {
    const bool expected = i == 0 || i == 90;
    EXPECT_EQ(p.key_frames[i], expected) << "frame " << i;
    EXPECT_EQ(units[i].keyframe, expected) << "unit " << i;
    EXPECT_NE(p.pict_types[i], "B") << "frame " << i;
    EXPECT_EQ(units[i].timestamp_us, i * kFrameUs) << "unit " << i;
  }

  // Bytes per frame well after the change against the frames before it.
  auto bytes = [&](std::size_t from, std::size_t to) {
    std::size_t sum = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (i != 90) sum += units[i].data.size();
    }
    return double(sum) / double(to - from - (from <= 90 && 90 < to ? 1 : 0));
  };
  const double before = bytes(10, 60);
  const double after = bytes(75, units.size());
  if (bitrate_changed) {
    EXPECT_LT(after, before * 0.5) << "before " << before << " after " << after;
  } else {
    EXPECT_GT(after, before * 0.5) << "before " << before << " after " << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, SoftwareEncoderTest,
                         ::testing::Values(Case{VideoCodec::H264, "h264", "h264", "High", true, 0, true},
                                           Case{VideoCodec::H265, "hevc", "hevc", "Main", false, 0, true},
                                           // SVT-AV1's low-delay mode gathers a mini-GOP before its first output.
                                           Case{VideoCodec::AV1, "obu", "av1", "Main", false, 3, false}),
                         [](const auto& info) { return std::string(gpu_pipeline::short_name(info.param.codec)); });

// Encode latency in pictures: what the encoder holds between input and output.
TEST_P(SoftwareEncoderTest, HoldsNoMorePicturesThanItsLowDelayModeNeeds) {
  const Case c = GetParam();
  auto enc = open(c.codec, 640, 360, 2000);
  SyntheticNv12 source(640, 360);
  int first = -1;
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < 30; ++i) {
    auto unit = enc.encode(source.frame(i), i * kFrameUs);
    ASSERT_TRUE(unit.ok()) << unit.error();
    // An encoder with threads of its own is given time for each picture until its first unit:
    // what it holds is then its mode's, not how busy the machine is.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         !c.synchronous && first < 0 && !*unit && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      unit = enc.drain_output();
      ASSERT_TRUE(unit.ok()) << unit.error();
    }
    if (!*unit) continue;
    if (first < 0) first = int(i);
    ++out;
    if (c.synchronous) {
      EXPECT_EQ(out, i + 1) << "picture " << i << " held";
    }
  }
  if (c.synchronous) {
    EXPECT_EQ(first, c.held_before_first);
  } else {
    EXPECT_GE(first, 0) << "no output in 30 pictures";
    EXPECT_LE(first, c.held_before_first);
  }
}

// Closing an encoder that never had a picture, and a key-frame request before the first picture.
TEST_P(SoftwareEncoderTest, ClosesWithoutPicturesAndHonoursAnEarlyKeyFrameRequest) {
  const Case c = GetParam();
  { auto unused = open(c.codec, 320, 240, 1000); }
  auto enc = open(c.codec, 320, 240, 1000);
  ASSERT_TRUE(enc.request_key_frame().ok());
  SyntheticNv12 source(320, 240);
  ASSERT_TRUE(enc.encode(source.frame(0), 0).ok());
  ASSERT_TRUE(enc.request_key_frame().ok());
  ASSERT_TRUE(enc.encode(source.frame(1), kFrameUs).ok());
}

// Odd sizes lose their last column and row instead of failing the NV12 encoder.
TEST(EncoderTest, OddFrameSizeIsRoundedDownToEven) {
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, 641, 361, 30, 2000, VideoCodec::H264);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ(enc->width(), 640u);
  EXPECT_EQ(enc->height(), 360u);
  SyntheticNv12 source(641, 361);
  std::vector<std::uint8_t> stream;
  for (std::uint32_t i = 0; i < 5; ++i) {
    auto out = enc->encode(source.frame(i), i * 33'333);
    ASSERT_TRUE(out.ok()) << out.error();
    if (*out) stream.insert(stream.end(), (*out)->data.begin(), (*out)->data.end());
  }
  const auto file = std::filesystem::temp_directory_path() / ("velmora_odd_" + std::to_string(getpid()) + ".h264");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  Probe p = ffprobe(file, VideoCodec::H264);
  std::filesystem::remove(file);
  EXPECT_EQ(p.stream["width"], "640");
  EXPECT_EQ(p.stream["height"], "360");
  EXPECT_EQ(p.key_frames.size(), 5u);
}

// A failed call keeps the unit it had taken out for its answer; the next call returns it first.
TEST(EncoderTest, FailedEncodeKeepsProducedAccessUnit) {
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, 320, 240, 30, 1000, VideoCodec::H264);
  ASSERT_TRUE(enc.ok()) << enc.error();
  gpu_pipeline::EncodedOutput earlier;
  earlier.data = {0, 0, 0, 1, 0x09, 0xF0};
  earlier.timestamp_us = 7;
  encoder::testing::push_pending(*enc, earlier);

  SyntheticNv12 wrong(160, 120);
  auto failed = enc->encode(wrong.frame(0), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Frame size 160x120 does not match the encoder's 320x240");
  EXPECT_EQ(enc->pending_outputs(), 1u);

  SyntheticNv12 right(320, 240);
  auto first = enc->encode(right.frame(0), 33'333);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->timestamp_us, 7u);
  EXPECT_EQ((*first)->data, earlier.data);
  auto second = enc->drain_output();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->timestamp_us, 33'333u);
  EXPECT_TRUE((*second)->keyframe);
}

TEST(EncoderTest, IdrSlicesAreFoundBehindEitherStartCode) {
  using B = std::vector<std::uint8_t>;
  struct Row {
    const char* name;
    B data;
    bool idr;
  };
  B filler(37, 0x21);  // puts the codes on every offset of a word below
  std::vector<Row> rows = {
      {"3-byte code", {0, 0, 1, 0x65, 0x88}, true},
      {"4-byte code after a parameter set", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65}, true},
      {"non-IDR slice only", {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x01}, false},
      {"code at the very end", {0x41, 0, 0, 1}, false},
      {"05 without a code before it", {0x65, 0, 1, 0x65, 1, 0x65}, false},
      {"emulation prevention 00 00 03 01 65", {0, 0, 1, 0x41, 0, 0, 3, 1, 0x65}, false},
      {"empty", {}, false},
  };
  for (std::size_t shift = 0; shift < 9; ++shift) {
    B d(filler.begin(), filler.begin() + std::ptrdiff_t(8 + shift));
    d.insert(d.end(), {0, 0, 1, 0x25, 7});  // IDR with nal_ref_idc 1
    rows.push_back({"code across a word boundary", d, true});
  }
  for (const Row& r : rows) EXPECT_EQ(encoder::h264_has_idr(r.data.data(), r.data.size()), r.idr) << r.name;
}

// Slice threads follow the picture rate, so sessions on one host do not each take every core.
TEST(EncoderTest, ThreadsFollowPictureSizeAndRate) {
  struct Row {
    std::uint32_t w, h, fps;
    int threads;
  };
  for (const Row& r :
       {Row{1280, 720, 60, 1}, Row{1920, 1080, 30, 1}, Row{1920, 1080, 60, 1}, Row{1920, 1080, 120, 4},
        Row{2560, 1440, 30, 1}, Row{2560, 1440, 60, 4}, Row{3840, 2160, 30, 4}, Row{3840, 2160, 60, 4},
        Row{7680, 4320, 60, 4}, Row{1920, 1080, 0, 1}, Row{2, 2, 1, 1}, Row{65535, 65535, 4294967295u, 4}}) {
    EXPECT_EQ(gpu_pipeline::encoder_threads_for(r.w, r.h, r.fps), r.threads) << r.w << "x" << r.h << "@" << r.fps;
  }
  // The opened libx264 context takes that count, not libavcodec's one per core.
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, 2560, 1440, 60, 8000, VideoCodec::H264);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ(enc->transform->settings.threads, 4);
  EXPECT_EQ(encoder::opened_threads(*enc->transform), 4);
}

// Decodes an H.264 stream with libavcodec into tightly packed luma planes, one per picture.
std::vector<std::vector<std::uint8_t>> decode_luma(const std::vector<gpu_pipeline::EncodedOutput>& units) {
  std::vector<std::vector<std::uint8_t>> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    auto take = [&] {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        std::vector<std::uint8_t> y(std::size_t(frame->width) * frame->height);
        for (int r = 0; r < frame->height; ++r)
          std::memcpy(y.data() + std::size_t(r) * frame->width, frame->data[0] + r * frame->linesize[0], frame->width);
        pictures.push_back(std::move(y));
      }
    };
    for (const auto& u : units) {
      pkt->data = const_cast<std::uint8_t*>(u.data.data());
      pkt->size = int(u.data.size());
      if (avcodec_send_packet(ctx, pkt) == 0) take();
    }
    avcodec_send_packet(ctx, nullptr);
    take();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

// Mean absolute luma difference over columns [x0, x1) of two packed pictures of width w.
double luma_distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::uint32_t w,
                     std::uint32_t x0, std::uint32_t x1) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const std::uint32_t x = std::uint32_t(i % w);
    if (x < x0 || x >= x1) continue;
    sum += std::abs(int(a[i]) - int(b[i]));
    ++n;
  }
  return n ? sum / double(n) : 1e9;
}

// The unchanged-block flags reach libx264: flagged blocks keep the picture before, the others
// show the new one.
TEST(EncoderTest, UnchangedBlocksKeepThePictureBefore) {
  constexpr std::uint32_t kW = 320, kH = 240;
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, kW, kH, 60, 4000, VideoCodec::H264);
  ASSERT_TRUE(enc.ok()) << enc.error();
  SyntheticNv12 first(kW, kH), second(kW, kH);
  for (int i = 0; i < 3; ++i) second.frame(7);  // other noise
  encoder::Nv12Frame a = first.frame(0);
  const std::vector<std::uint8_t> a_y(a.y, a.y + std::size_t(kW) * kH), a_uv(a.uv, a.uv + std::size_t(kW) * kH / 2);
  encoder::Nv12Frame b = second.frame(40);
  // The picture given last: the left half of b over a.
  std::vector<std::uint8_t> mixed_y = a_y, mixed_uv = a_uv;
  for (std::uint32_t r = 0; r < kH; ++r) std::memcpy(mixed_y.data() + r * kW, b.y + r * kW, kW / 2);
  for (std::uint32_t r = 0; r < kH / 2; ++r) std::memcpy(mixed_uv.data() + r * kW, b.uv + r * kW, kW / 2);
  const encoder::Nv12Frame still{a_y.data(), kW, a_uv.data(), kW, kW, kH};
  encoder::Nv12Frame changed{mixed_y.data(), kW, mixed_uv.data(), kW, kW, kH};
  const std::size_t cols = encoder::macroblock_columns(kW), rows = encoder::macroblock_rows(kH);
  std::vector<std::uint8_t> flags(cols * rows, 1);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = cols / 2; c < cols; ++c) flags[r * cols + c] = 0;  // claims the right half changed

  std::vector<gpu_pipeline::EncodedOutput> units;
  auto give = [&](encoder::Nv12Frame f, const std::uint8_t* blocks, std::uint64_t i) {
    f.unchanged_blocks = blocks;
    auto out = enc->encode(f, i * kFrameUs);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_TRUE(out->has_value());
    units.push_back(std::move(**out));
  };
  const std::vector<std::uint8_t> all(cols * rows, 1);
  // Past the pictures a key frame's are looked at whole for.
  constexpr std::uint64_t kSettled = 40;
  for (std::uint64_t i = 0; i < kSettled; ++i) give(still, i == 0 ? nullptr : all.data(), i);
  give(changed, flags.data(), kSettled);  // wrong on purpose: the left half changed, flagged unchanged
  give(changed, nullptr, kSettled + 1);   // no flags: everything is looked at
  auto pictures = decode_luma(units);
  ASSERT_EQ(pictures.size(), kSettled + 2);
  // Flagged blocks stayed as they were, although the picture given there is another.
  EXPECT_LT(luma_distance(pictures[kSettled], a_y, kW, 0, kW / 2), 3.0);
  EXPECT_GT(luma_distance(pictures[kSettled], mixed_y, kW, 0, kW / 2), 10.0);
  // The unflagged half and the unflagged picture show what was given.
  EXPECT_LT(luma_distance(pictures[kSettled], mixed_y, kW, kW / 2, kW), 3.0);
  EXPECT_LT(luma_distance(pictures[kSettled + 1], mixed_y, kW, 0, kW), 3.0);
}

// What ffmpeg, stopping at the first error, says about the units as one H.264 stream.
std::string strict_decoder_complaints(const std::vector<gpu_pipeline::EncodedOutput>& units) {
  const auto file = std::filesystem::temp_directory_path() / ("velmora_strict_" + std::to_string(getpid()) + ".h264");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.data.data()), std::streamsize(u.data.size()));
  }
  auto said = command_output("ffmpeg -v error -err_detect explode -f h264 -i '" + file.string() + "' -f null - 2>&1");
  std::filesystem::remove(file);
  return said;
}

// The pictures after a key frame that libx264 looks at whole, flags or not: half a second's.
constexpr std::uint32_t kRefining = 30;
// Repeats in a row that show a still screen's refining has ended: more than come between two
// refining pictures (a tenth of a second).
constexpr std::uint32_t kQuiet = 20;
// The most pictures of a still screen before its refining has ended: the key frame's half second,
// a quarter second of stillness, at most three seconds of refining, then the quiet repeats.
constexpr std::uint32_t kSettle = 15;
constexpr std::uint32_t kMostBeforeQuiet = kRefining + kSettle + 180 + kQuiet;

// An encoder of 320x240 at 60 fps and 4 Mbit/s given pictures one after another, each as it is
// or flagged as the picture before again.
class RepeatStream : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kW = 320, kH = 240;
  void SetUp() override { ASSERT_TRUE(enc.ok()) << enc.error(); }
  // The unit for f; an empty one, and a failure, when none came.
  gpu_pipeline::EncodedOutput give(encoder::Nv12Frame f, bool again) {
    f.unchanged_blocks = again ? all.data() : nullptr;
    auto out = enc->encode(f, n++ * kFrameUs);
    EXPECT_TRUE(out.ok() && out->has_value());
    return out.ok() && out->has_value() ? std::move(**out) : gpu_pipeline::EncodedOutput{};
  }
  // A new encoder, for the next case of a table.
  void restart() {
    enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, kW, kH, 60, 4000, VideoCodec::H264);
    ASSERT_TRUE(enc.ok()) << enc.error();
    source = SyntheticNv12{kW, kH};
    n = 0;
  }
  // Gives a second of pictures with every block changed, into `units`: the last one.
  encoder::Nv12Frame move(std::vector<gpu_pipeline::EncodedOutput>& units) {
    const std::vector<std::uint8_t> none(all.size(), 0);
    encoder::Nv12Frame moving{};
    for (std::uint32_t i = 1; i <= 60; ++i) {
      moving = source.frame(i);
      moving.unchanged_blocks = none.data();
      auto out = enc->encode(moving, n++ * kFrameUs);
      EXPECT_TRUE(out.ok() && out->has_value());
      if (out.ok() && out->has_value()) units.push_back(std::move(**out));
    }
    moving.unchanged_blocks = nullptr;
    return moving;
  }
  // Gives f as the picture before again, into `units`, until its refining has ended (kQuiet
  // repeats in a row): how many libx264 coded among them.
  std::size_t until_quiet(encoder::Nv12Frame f, std::vector<gpu_pipeline::EncodedOutput>& units) {
    std::size_t coded = 0;
    for (std::uint32_t run = 0, given = 0; given < kMostBeforeQuiet; ++given) {
      units.push_back(give(f, true));
      run = units.back().repeat ? run + 1 : 0;
      coded += !units.back().repeat;
      if (run == kQuiet) return coded;
    }
    ADD_FAILURE() << "still refining after " << kMostBeforeQuiet << " still pictures";
    return coded;
  }
  base::Result<encoder::FfmpegEncoder> enc =
      gpu_pipeline::create_encoder(encoder::GpuDevice{}, kW, kH, 60, 4000, VideoCodec::H264);
  SyntheticNv12 source{kW, kH};
  const std::vector<std::uint8_t> all =
      std::vector<std::uint8_t>(encoder::macroblock_columns(kW) * encoder::macroblock_rows(kH), 1);
  std::uint64_t n = 0;
};

// A still picture after a key frame is coded again, first whole for half a second, then its
// blocks while rate control lowers the quantizer: the key frame's coarser blocks come to the
// quality a still picture reaches, where flags would have kept them. Then it is repeated as
// before.
TEST_F(RepeatStream, AStillPictureAfterAKeyFrameIsCodedAgainThenRepeated) {
  encoder::Nv12Frame a = source.frame(0);
  const std::vector<std::uint8_t> a_y(a.y, a.y + std::size_t(kW) * kH);
  std::vector<gpu_pipeline::EncodedOutput> units;
  units.push_back(give(a, false));
  EXPECT_GT(until_quiet(a, units), kRefining);
  const std::size_t quiet = units.size();
  for (int i = 0; i < 10; ++i) units.push_back(give(a, true));
  for (std::size_t i = 1; i <= kRefining; ++i) EXPECT_FALSE(units[i].repeat) << "unit " << i;
  for (std::size_t i = quiet; i < units.size(); ++i) EXPECT_TRUE(units[i].repeat) << "unit " << i;
  auto pictures = decode_luma(units);
  ASSERT_EQ(pictures.size(), units.size());
  const double key = luma_distance(pictures[0], a_y, kW, 0, kW),
               refined = luma_distance(pictures[kRefining], a_y, kW, 0, kW),
               last = luma_distance(pictures.back(), a_y, kW, 0, kW);
  EXPECT_LT(refined, key * 0.8) << "key frame " << key << ", after " << refined;
  EXPECT_LE(last, refined) << "after half a second " << refined << ", at the end " << last;
  EXPECT_EQ(pictures.back(), pictures[quiet - kQuiet]);
}

// A picture that stops moving is coded again once the screen has been still for a few pictures:
// the blocks it moved in had the moving pictures' budget, and flagged unchanged they would keep
// that quality for as long as nothing moves. The refining is a short burst: within a second of
// the stop the still picture has caught up with the picture given, and is repeated again.
TEST_F(RepeatStream, AScreenThatStopsMovingIsCodedAgainUntilItCaughtUp) {
  std::vector<gpu_pipeline::EncodedOutput> units;
  units.push_back(give(source.frame(0), false));
  until_quiet(source.frame(0), units);
  const encoder::Nv12Frame moving = move(units);
  const std::vector<std::uint8_t> stopped_y(moving.y, moving.y + std::size_t(kW) * kH);
  const std::size_t stop = units.size() - 1;
  EXPECT_GT(until_quiet(moving, units), 1u);
  EXPECT_LE(units.size() - 1 - stop, 60 + kQuiet) << "refining for more than a second";
  // Repeats while it may still be a pause between a video's pictures, then libx264 again.
  for (std::size_t i = stop + 1; i <= stop + kSettle; ++i)
    EXPECT_EQ(units[i].repeat, i < stop + kSettle) << "unit " << i;
  auto pictures = decode_luma(units);
  ASSERT_EQ(pictures.size(), units.size());
  const double moved = luma_distance(pictures[stop], stopped_y, kW, 0, kW),
               still = luma_distance(pictures.back(), stopped_y, kW, 0, kW);
  EXPECT_LT(still, moved * 0.02) << "as it moved " << moved << ", still " << still;
}

// A caret or a typed letter on a screen that has been refined is coded as finely as the refining
// coded the rest at once: rate control alone would give it a quantizer as coarse as the moving
// pictures had, and too few blocks change to start a refining of their own.
TEST_F(RepeatStream, AFewBlocksChangedOnARefinedScreenAreCodedFinely) {
  std::vector<gpu_pipeline::EncodedOutput> units;
  units.push_back(give(source.frame(0), false));
  const encoder::Nv12Frame moving = move(units);
  until_quiet(moving, units);
  // A letter's worth of fine detail in the top left block, the rest as it was.
  std::vector<std::uint8_t> y(moving.y, moving.y + std::size_t(kW) * kH),
      uv(moving.uv, moving.uv + std::size_t(kW) * kH / 2);
  for (std::uint32_t r = 0; r < 16; ++r)
    for (std::uint32_t x = 0; x < 16; ++x) y[r * kW + x] = ((x ^ r) & 2) ? 235 : 16;
  std::vector<std::uint8_t> flags(all);
  flags[0] = 0;
  encoder::Nv12Frame caret{y.data(), kW, uv.data(), kW, kW, kH};
  caret.unchanged_blocks = flags.data();
  auto out = enc->encode(caret, n++ * kFrameUs);
  ASSERT_TRUE(out.ok() && out->has_value());
  units.push_back(std::move(**out));
  EXPECT_FALSE(units.back().repeat);
  auto pictures = decode_luma(units);
  ASSERT_EQ(pictures.size(), units.size());
  std::vector<std::uint8_t> got(pictures.back().begin(), pictures.back().begin() + 16 * kW),
      want(y.begin(), y.begin() + 16 * kW);
  // Rate control's quantizer leaves it five to fifteen times as far.
  EXPECT_LT(luma_distance(got, want, kW, 0, 16), 0.3);
}

// What stays a repeat: the pictures between a video's, or between changes a few times a second,
// and those after a small change (a caret, coded finely with the whole picture's budget). Coding
// them again would make every such screen cost libx264 a picture a tick.
TEST_F(RepeatStream, PausesBetweenPicturesAndSmallChangesStayRepeats) {
  struct Changing {
    const char* name;
    std::uint32_t every;    // a change each `every` pictures
    std::uint32_t columns;  // of blocks changing, in the top rows
    std::uint32_t rows;
  };
  const Changing cases[] = {
      {"a video at half the rate", 2, 8, 4},
      {"a 24 fps video at 60", 3, 8, 4},
      {"a large change five times a second", 12, 8, 4},
      {"a caret", 32, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    std::vector<gpu_pipeline::EncodedOutput> units;
    units.push_back(give(source.frame(0), false));
    until_quiet(source.frame(0), units);
    const std::size_t cols = encoder::macroblock_columns(kW);
    std::vector<std::uint8_t> flags(all.size(), 1);
    for (std::uint32_t r = 0; r < c.rows; ++r)
      for (std::uint32_t col = 0; col < c.columns; ++col) flags[r * cols + col] = 0;
    // The region changes; the picture stays the same elsewhere.
    encoder::Nv12Frame base = source.frame(0);
    std::vector<std::uint8_t> y(base.y, base.y + std::size_t(kW) * kH), uv(base.uv, base.uv + std::size_t(kW) * kH / 2);
    std::size_t coded = 0, changes = 0;
    for (std::uint32_t i = 1; i <= 120; ++i) {
      const bool change = i % c.every == 0;
      if (change) {
        ++changes;
        for (std::uint32_t r = 0; r < c.rows * 16; ++r)
          for (std::uint32_t x = 0; x < c.columns * 16; ++x)
            y[r * kW + x] = std::uint8_t(40 + ((x + r + 7 * i) & 0x7F));
      }
      encoder::Nv12Frame f{y.data(), kW, uv.data(), kW, kW, kH};
      f.unchanged_blocks = change ? flags.data() : all.data();
      auto out = enc->encode(f, n++ * kFrameUs);
      ASSERT_TRUE(out.ok() && out->has_value());
      coded += !(*out)->repeat;
    }
    EXPECT_EQ(coded, changes);
  }
}

// A picture that is the one before again is written without libx264: a few bytes that decode to
// an exact copy, after which the encoder's own pictures still decode as given, also once the
// frame numbers have wrapped; a requested key frame is still one.
TEST_F(RepeatStream, RepeatedPicturesAreExactCopiesOfTheOneBefore) {
  std::vector<gpu_pipeline::EncodedOutput> units;
  std::vector<bool> repeated;  // per unit: given as the picture before again
  auto take = [&](encoder::Nv12Frame f, bool again) {
    units.push_back(give(f, again));
    repeated.push_back(again);
  };
  encoder::Nv12Frame a = source.frame(0);
  const std::vector<std::uint8_t> a_y(a.y, a.y + std::size_t(kW) * kH);
  take(a, false);
  // More repeats than the stream's frame numbers count (2^11 at a 20 s key-frame interval).
  for (int i = 0; i < 2100; ++i) take(a, true);
  encoder::Nv12Frame b = source.frame(30);
  const std::vector<std::uint8_t> b_y(b.y, b.y + std::size_t(kW) * kH);
  take(b, false);
  for (int i = 0; i < 3; ++i) take(b, true);
  ASSERT_TRUE(enc->request_key_frame().ok());
  take(b, true);
  for (int i = 0; i < 2; ++i) take(b, true);
  encoder::Nv12Frame c = source.frame(60);
  const std::vector<std::uint8_t> c_y(c.y, c.y + std::size_t(kW) * kH);
  take(c, false);

  const std::size_t key_at = 1 + 2100 + 1 + 3;
  // Half a second after each key frame, the pictures given again are coded by libx264; after the
  // first, the still screen's refining mixes both until it ends.
  std::size_t last_coded = 0;
  for (std::size_t i = 1; i <= 2100; ++i) last_coded = units[i].repeat ? last_coded : i;
  EXPECT_LT(last_coded, kMostBeforeQuiet);
  auto refining = [&](std::size_t i) { return (i >= 1 && i <= kRefining) || (i > key_at && i <= key_at + kRefining); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].keyframe, i == 0 || i == key_at) << "unit " << i;
    if (i <= kRefining || i > last_coded)
      EXPECT_EQ(units[i].repeat, repeated[i] && i != key_at && !refining(i)) << "unit " << i;
    if (units[i].repeat) {
      EXPECT_LE(units[i].data.size(), 16u) << "unit " << i;
    }
  }
  EXPECT_GT(units[key_at].data.size(), 1000u);

  auto pictures = decode_luma(units);
  ASSERT_EQ(pictures.size(), units.size());
  for (std::size_t i = 1; i < units.size(); ++i) {
    if (units[i].repeat) {
      ASSERT_EQ(pictures[i], pictures[i - 1]) << "picture " << i;
    }
  }
  // The encoder's pictures after repeats show what was given (noise costs some levels at this
  // rate); a slice that referred to the wrong picture would be tens of levels away.
  EXPECT_LT(luma_distance(pictures[1 + 2100], b_y, kW, 0, kW), 8.0);
  EXPECT_GT(luma_distance(pictures[1 + 2100], a_y, kW, 0, kW), 30.0);
  EXPECT_LT(luma_distance(pictures.back(), c_y, kW, 0, kW), 8.0);
  EXPECT_GT(luma_distance(pictures.back(), b_y, kW, 0, kW), 30.0);

  // The stream as a whole is one a strict decoder reads without complaint.
  EXPECT_EQ(strict_decoder_complaints(units), "");
}

// A repeat that could not be delivered is taken back: the stream without it still decodes, with
// no gap in its frame numbers; only the unit handed out last, and only a repeat, can be.
TEST_F(RepeatStream, AnUndeliveredRepeatIsWithdrawnFromTheStream) {
  std::vector<gpu_pipeline::EncodedOutput> kept;
  encoder::Nv12Frame a = source.frame(0);
  kept.push_back(give(a, false));
  EXPECT_FALSE(enc->withdraw_repeat()) << "the encoder's own unit stays";
  for (std::uint32_t i = 0; i < kRefining; ++i) kept.push_back(give(a, true));  // the key frame coded again
  EXPECT_FALSE(enc->withdraw_repeat());
  until_quiet(a, kept);
  EXPECT_TRUE(kept.back().repeat);
  for (int i = 0; i < 3; ++i) {
    auto dropped = give(a, true);
    EXPECT_TRUE(dropped.repeat);
    EXPECT_TRUE(enc->withdraw_repeat());
    EXPECT_FALSE(enc->withdraw_repeat()) << "only the last unit";
  }
  encoder::Nv12Frame b = source.frame(30);
  const std::vector<std::uint8_t> b_y(b.y, b.y + std::size_t(kW) * kH);
  kept.push_back(give(b, false));
  kept.push_back(give(b, true));
  auto pictures = decode_luma(kept);
  ASSERT_EQ(pictures.size(), kept.size());
  const std::size_t at_b = kept.size() - 2;
  EXPECT_LT(luma_distance(pictures[at_b], b_y, kW, 0, kW), 8.0);
  EXPECT_TRUE(kept.back().repeat);
  EXPECT_EQ(pictures[at_b + 1], pictures[at_b]);
  EXPECT_EQ(strict_decoder_complaints(kept), "");
}

TEST(EncoderTest, BitrateAndFrameRateControlTexts) {
  logging::ScopedCapture cap("debug");
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, 320, 240, 60, 1000, VideoCodec::H264);
  ASSERT_TRUE(enc.ok()) << enc.error();
  cap.sink().clear();
  ASSERT_TRUE(gpu_pipeline::set_bitrate(*enc, 20000).ok());
  ASSERT_TRUE(gpu_pipeline::set_bitrate(*enc, 3000000).ok());  // mean 3e9 bit/s, peak saturates
  auto zero = gpu_pipeline::update_frame_rate(*enc, 0);
  EXPECT_EQ(zero.fps, 1u);
  EXPECT_EQ(zero.gop_frames, 20u);
  auto thirty = gpu_pipeline::update_frame_rate(*enc, 30);
  EXPECT_EQ(thirty.gop_frames, 600u);
  EXPECT_EQ(gpu_pipeline::update_frame_rate(*enc, 60).gop_frames, 1200u);
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "DEBUG velmora_host::gpu_pipeline: Encoder bitrate set to 20000kbps (peak 30000kbps) via libx264");
  EXPECT_EQ(lines[1],
            "DEBUG velmora_host::gpu_pipeline: Encoder bitrate set to 3000000kbps (peak 4294967kbps) via libx264");
  EXPECT_EQ(
      lines[2].rfind("DEBUG velmora_host::gpu_pipeline: Encoder did not accept the runtime GOP update for 1 FPS: ", 0),
      0u)
      << lines[2];
}

}  // namespace
