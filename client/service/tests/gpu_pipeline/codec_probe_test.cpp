// The hardware codec list, the selected codec and the H.264 lock.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gpu_pipeline/codec_probe.h"
#include "logging/setup.h"

namespace {

using gpu_pipeline::CodecSelection;
using gpu_pipeline::VideoCodec;
using gpu_pipeline::VideoSubtype;

CodecSelection::HardwareProbe probe(bool hevc, bool av1, std::atomic<int>* calls = nullptr) {
  return [=](VideoSubtype s) {
    if (calls) ++*calls;
    return (s == gpu_pipeline::kSubtypeHevc && hevc) || (s == gpu_pipeline::kSubtypeAv1 && av1);
  };
}

const std::string kInfo = "INFO velmora_host::gpu_pipeline: ";

TEST(CodecSelectionTest, HardwareListIsProbedOnceAndLogged) {
  logging::ScopedCapture cap("info");
  std::atomic<int> calls = 0;
  CodecSelection sel(probe(true, false, &calls));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { sel.hardware_codecs(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sel.hardware_codecs(), (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::H265}));
  EXPECT_EQ(calls, 2);  // HEVC and AV1, once
  EXPECT_EQ(cap.short_lines(), std::vector<std::string>{kInfo + "GPU hardware-encodable video codecs: [H264, H265]"});

  CodecSelection none(probe(false, false));
  EXPECT_EQ(none.hardware_codecs(), std::vector<VideoCodec>{VideoCodec::H264});
  CodecSelection all(probe(true, true));
  EXPECT_EQ(all.hardware_codecs(), (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::H265, VideoCodec::AV1}));
}

TEST(CodecSelectionTest, RequestsMapToWhatTheHardwareAllows) {
  struct Case {
    bool hevc, av1;
    const char* request;
    VideoCodec expected;
  };
  const Case cases[] = {
      {true, false, "HEVC", VideoCodec::H265},   {true, false, "H265", VideoCodec::H265},
      {true, false, " hevc ", VideoCodec::H265}, {true, false, "\u00a0hevc\u3000", VideoCodec::H265},
      {true, false, "h.265", VideoCodec::H264},  {false, false, "h265", VideoCodec::H264},
      {false, false, "av1", VideoCodec::H264},   {true, true, "AV1", VideoCodec::AV1},
      {true, true, "auto", VideoCodec::H264},    {true, true, "h264", VideoCodec::H264},
      {true, true, "", VideoCodec::H264},        {true, true, "vp9", VideoCodec::H264},
  };
  for (const auto& c : cases) {
    CodecSelection sel(probe(c.hevc, c.av1));
    if (c.expected == VideoCodec::H264) sel.set_selected_codec("av1");  // start from something else where possible
    sel.set_selected_codec(c.request);
    EXPECT_EQ(sel.selected_codec(), c.expected) << "'" << c.request << "'";
  }
}

TEST(CodecSelectionTest, LogsOnlyChanges) {
  CodecSelection sel(probe(true, false));
  sel.hardware_codecs();
  logging::ScopedCapture cap("info");
  sel.set_selected_codec("av1");  // no AV1: H.264, already selected
  sel.set_selected_codec(" HEVC");
  sel.set_selected_codec("h265");  // same codec again
  sel.set_selected_codec("auto");
  EXPECT_EQ(cap.short_lines(), (std::vector<std::string>{
                                   kInfo + "Selected encode codec set to H.265/HEVC (requested ' HEVC')",
                                   kInfo + "Selected encode codec set to H.264 (requested 'auto')",
                               }));
}

TEST(CodecSelectionTest, LockHoldsForTheProcessLife) {
  CodecSelection sel(probe(true, true));
  sel.set_selected_codec("hevc");
  logging::ScopedCapture cap("info");
  sel.lock_h264_for_session();
  sel.lock_h264_for_session();
  sel.set_selected_codec("h265");
  EXPECT_EQ(sel.selected_codec(), VideoCodec::H264);
  EXPECT_TRUE(sel.h264_locked());
  EXPECT_EQ(
      cap.short_lines(),
      std::vector<std::string>{"WARN velmora_host::gpu_pipeline: Codec rejected by a viewer \u2014 locking H264 for "
                               "this session"});
}

// Setters race with one lock: once the lock is seen, nothing but H.264 is ever selected again.
TEST(CodecSelectionTest, LockWinsAgainstConcurrentSetters) {
  for (int round = 0; round < 20; ++round) {
    CodecSelection sel(probe(true, true));
    sel.hardware_codecs();
    logging::ScopedCapture cap("off");
    std::atomic<bool> go = false, stop = false, violated = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go) {
        }
        const char* words[] = {"h265", "av1", "hevc", "h264"};
        for (int n = 0; !stop; ++n) sel.set_selected_codec(words[(n + i) % 4]);
      });
    }
    threads.emplace_back([&] {
      while (!go) {
      }
      bool seen_lock = false;
      while (!stop) {
        if (sel.h264_locked()) seen_lock = true;
        if (seen_lock && sel.selected_codec() != VideoCodec::H264) violated = true;
      }
    });
    go = true;
    std::this_thread::yield();
    sel.lock_h264_for_session();
    for (int i = 0; i < 2000; ++i) {
      if (sel.selected_codec() != VideoCodec::H264) violated = true;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(violated) << "round " << round;
    EXPECT_EQ(sel.selected_codec(), VideoCodec::H264);
  }
}

TEST(CodecSelectionTest, ByteEncodingOfTheSelection) {
  EXPECT_EQ(gpu_pipeline::selected_codec_byte(VideoCodec::H264), 0);
  EXPECT_EQ(gpu_pipeline::selected_codec_byte(VideoCodec::AV1), 1);
  EXPECT_EQ(gpu_pipeline::selected_codec_byte(VideoCodec::H265), 2);
  EXPECT_EQ(gpu_pipeline::codec_from_selected_byte(2), VideoCodec::H265);
  EXPECT_EQ(gpu_pipeline::codec_from_selected_byte(1), VideoCodec::AV1);
}

// The process-wide state on this machine, which has no hardware encoder.
TEST(ProcessCodecSelectionTest, MachineWithoutGpuHasOnlyH264) {
  ASSERT_TRUE(gpu_pipeline::media_foundation_started().ok());
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "machine has a render node";
  EXPECT_EQ(gpu_pipeline::hardware_codecs(), std::vector<VideoCodec>{VideoCodec::H264});
  gpu_pipeline::set_selected_codec("hevc");
  EXPECT_EQ(gpu_pipeline::selected_codec(), VideoCodec::H264);
}

}  // namespace
