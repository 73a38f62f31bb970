// Candidate ordering and creation with fallbacks, over fake enumeration tables. Fake encoders
// that should configure activate the real libx264.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "gpu_pipeline/encoder_discovery.h"
#include "logging/setup.h"

namespace {

using gpu_pipeline::ActivatePtr;
using gpu_pipeline::EncoderArray;
using gpu_pipeline::VideoCodec;
using gpu_pipeline::VideoSubtype;

class FakeActivate final : public gpu_pipeline::EncoderActivate {
 public:
  // name: nullopt makes the name unreadable; codec: nullptr makes activation fail.
  FakeActivate(std::optional<std::string> name, const char* codec) : name_(std::move(name)), codec_(codec) {}
  base::Result<std::string> friendly_name() const override {
    if (!name_) return base::Err("no name");
    return *name_;
  }
  base::Result<gpu_pipeline::ActivatedEncoder> activate() const override {
    if (!codec_) return base::Err("refused");
    return gpu_pipeline::ActivatedEncoder{avcodec_find_encoder_by_name(codec_), false};
  }

 private:
  std::optional<std::string> name_;
  const char* codec_;
};

ActivatePtr works(std::string name) { return std::make_shared<FakeActivate>(std::move(name), "libx264"); }
ActivatePtr fails(std::string name) { return std::make_shared<FakeActivate>(std::move(name), nullptr); }
ActivatePtr nameless() { return std::make_shared<FakeActivate>(std::nullopt, nullptr); }

EncoderArray array(std::vector<ActivatePtr> entries) {
  EncoderArray a;
  a.count = std::uint32_t(entries.size());
  a.entries = std::move(entries);
  return a;
}

struct FakeEnumerator final : gpu_pipeline::EncoderEnumerator {
  // Per subtype and per pass (hardware or default): the outcome; missing means empty.
  std::map<std::pair<std::uint32_t, bool>, base::Result<EncoderArray>> table;
  mutable std::vector<std::uint32_t> flags_seen;

  void set(VideoSubtype s, bool hardware, base::Result<EncoderArray> r) {
    table.insert_or_assign({s.fourcc, hardware}, std::move(r));
  }
  base::Result<EncoderArray> enumerate(VideoSubtype s, std::uint32_t flags) const override {
    flags_seen.push_back(flags);
    auto it = table.find({s.fourcc, (flags & gpu_pipeline::kEnumFlagHardware) != 0});
    if (it == table.end()) return EncoderArray{};
    return it->second;
  }
};

std::vector<std::string> names(const std::vector<gpu_pipeline::EncoderCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

constexpr const char* kT = "velmora_host::gpu_pipeline: ";
std::string info(const std::string& m) { return std::string("INFO ") + kT + m; }

struct OrderCase {
  const char* what;
  std::vector<ActivatePtr> hardware;
  std::vector<ActivatePtr> defaults;
  std::vector<std::string> expected;
};

TEST(FindHardwareEncoderTest, OrdersHardwareThenVendorThenRest) {
  const std::vector<OrderCase> cases = {
      {"a hardware encoder also in the default set is listed once; vendor names form the second group",
       {works("Intel Quick Sync Video H.264 Encoder")},
       {works("Intel Quick Sync Video H.264 Encoder"), works("libx264 software"), works("NVIDIA H.264 Encoder")},
       {"Intel Quick Sync Video H.264 Encoder", "NVIDIA H.264 Encoder", "libx264 software"}},
      {"vendor matching ignores case, duplicate detection does not",
       {works("INTEL Encoder")},
       {works("intel encoder"), works("Intel Encoder"), works("INTEL Encoder"), works("Generic")},
       {"INTEL Encoder", "intel encoder", "Intel Encoder", "Generic"}},
      {"qualcomm, radeon and amd inside a longer word match",
       {},
       {works("Plain"), works("Qualcomm Adreno"), works("Radeon Pro"), works("Shamdrive codec"), works("GeForce x")},
       {"Qualcomm Adreno", "Radeon Pro", "Shamdrive codec", "GeForce x", "Plain"}},
      {"same-named hardware encoders are both kept; later same names are dropped",
       {works("HW"), works("HW")},
       {works("HW"), works("SW"), works("SW")},
       {"HW", "HW", "SW"}},
      {"unreadable names", {nameless()}, {nameless(), nullptr, works("SW")}, {"Unknown Hardware Encoder", "", "SW"}},
  };
  for (const auto& c : cases) {
    FakeEnumerator e;
    e.set(gpu_pipeline::kSubtypeH264, true, array(c.hardware));
    e.set(gpu_pipeline::kSubtypeH264, false, array(c.defaults));
    auto list = gpu_pipeline::find_hardware_encoder(e, VideoCodec::H264);
    ASSERT_TRUE(list.ok()) << c.what << ": " << list.error();
    EXPECT_EQ(names(*list), c.expected) << c.what;
    for (auto f : e.flags_seen) EXPECT_TRUE(f & gpu_pipeline::kEnumFlagSortAndFilter) << c.what;
  }
}

TEST(FindHardwareEncoderTest, LogsEachGroup) {
  logging::ScopedCapture cap("info");
  FakeEnumerator e;
  e.set(gpu_pipeline::kSubtypeH264, true, array({works("AMD AMF H.264")}));
  e.set(gpu_pipeline::kSubtypeH264, false, array({works("AMD AMF H.264"), works("NVIDIA NVENC"), works("x264")}));
  ASSERT_TRUE(gpu_pipeline::find_hardware_encoder(e, VideoCodec::H264).ok());
  EXPECT_EQ(cap.short_lines(), (std::vector<std::string>{info("Found hardware encoder via flag: AMD AMF H.264"),
                                                         info("Found hardware encoder via name match: NVIDIA NVENC"),
                                                         info("Adding fallback encoder: x264")}));
}

TEST(FindHardwareEncoderTest, EnumerationOutcomes) {
  FakeEnumerator e;
  EncoderArray null_array;
  null_array.count = 2;
  e.set(gpu_pipeline::kSubtypeH264, false, null_array);
  auto r = gpu_pipeline::find_hardware_encoder(e, VideoCodec::H264);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Encoder enumeration returned a null activation array");

  FakeEnumerator failing;
  failing.set(gpu_pipeline::kSubtypeHevc, true, base::Err("driver gone"));
  r = gpu_pipeline::find_hardware_encoder(failing, VideoCodec::H265);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Encoder enumeration: driver gone");

  FakeEnumerator empty;  // empty successful enumerations contribute nothing
  r = gpu_pipeline::find_hardware_encoder(empty, VideoCodec::AV1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

struct CreateCase {
  const char* what;
  VideoCodec codec;
  std::vector<ActivatePtr> h264;                    // default set for H.264
  std::optional<base::Result<EncoderArray>> other;  // default set of the asked codec
  bool ok;
  std::string result;               // encoder name or error text
  std::vector<std::string> errors;  // ERROR lines
};

TEST(CreateEncoderTest, FallbacksAndErrors) {
  const std::string err = "ERROR velmora_host::gpu_pipeline: ";
  const std::vector<CreateCase> cases = {
      {"AV1 without any encoder falls back to H.264",
       VideoCodec::AV1,
       {works("x264")},
       std::nullopt,
       true,
       "x264",
       {err + "No AV1 hardware encoder available (enum: 0 candidates); falling back to H264"}},
      {"AV1 whose enumeration fails falls back too",
       VideoCodec::AV1,
       {works("x264")},
       base::Err("boom"),
       true,
       "x264",
       {err + "No AV1 hardware encoder available (enum: Encoder enumeration: boom); falling back to H264"}},
      {"AV1 whose candidates all fail falls back once",
       VideoCodec::AV1,
       {works("x264")},
       array({fails("svt")}),
       true,
       "x264",
       {err + "All AV1 encoders failed (Activate: refused); falling back to H264"}},
      {"the H.264 fallback's own failure is returned",
       VideoCodec::AV1,
       {fails("x264")},
       array({fails("svt")}),
       false,
       "All encoders failed. Last error: Activate: refused",
       {err + "All AV1 encoders failed (Activate: refused); falling back to H264"}},
      {"H.264 without encoders",
       VideoCodec::AV1,
       {},
       array({fails("svt")}),
       false,
       "No H.264 encoders found on this system",
       {err + "All AV1 encoders failed (Activate: refused); falling back to H264"}},
      {"HEVC never falls back",
       VideoCodec::H265,
       {works("x264")},
       std::nullopt,
       false,
       "No H.265/HEVC encoders found on this system",
       {}},
      {"a vendor-named encoder without GPU input is skipped for the next",
       VideoCodec::H264,
       {works("NVIDIA H.264 Encoder"), works("x264")},
       std::nullopt,
       true,
       "x264",
       {}},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture cap("debug");
    FakeEnumerator e;
    e.set(gpu_pipeline::kSubtypeH264, false, array(c.h264));
    if (c.other) e.set(gpu_pipeline::video_subtype(c.codec), false, *c.other);
    auto r = gpu_pipeline::create_encoder(e, encoder::GpuDevice{}, 320, 240, 30, 1000, c.codec);
    ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? r->name : r.error());
    if (r.ok()) {
      EXPECT_EQ(r->name, c.result) << c.what;
      EXPECT_EQ(r->codec, VideoCodec::H264) << c.what;
    } else {
      EXPECT_EQ(r.error(), c.result) << c.what;
    }
    std::vector<std::string> errors;
    for (const auto& l : cap.short_lines()) {
      if (l.rfind("ERROR", 0) == 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, c.errors) << c.what;
  }
}

TEST(CreateEncoderTest, TriesCandidatesInOrderAndStopsAtFirstSuccess) {
  logging::ScopedCapture cap("debug");
  FakeEnumerator e;
  auto never = works("never tried");
  e.set(gpu_pipeline::kSubtypeH264, true, array({fails("Broken HW")}));
  e.set(gpu_pipeline::kSubtypeH264, false, array({works("Intel QSV"), works("x264"), never}));
  auto r = gpu_pipeline::create_encoder(e, encoder::GpuDevice{}, 320, 240, 30, 1000, VideoCodec::H264);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "x264");
  std::vector<std::string> tries;
  for (const auto& l : cap.short_lines()) {
    if (l.find("Attempting") != std::string::npos || l.find("Trying next") != std::string::npos) tries.push_back(l);
  }
  const std::string d = "DEBUG velmora_host::gpu_pipeline: ";
  EXPECT_EQ(tries, (std::vector<std::string>{
                       info("Attempting to initialize encoder: Broken HW"),
                       d + "Failed to initialize encoder Broken HW: Activate: refused. Trying next candidate...",
                       info("Attempting to initialize encoder: Intel QSV"),
                       d + "Failed to initialize encoder Intel QSV: Hardware encoder Intel QSV requires GPU surface "
                           "input. Trying next candidate...",
                       info("Attempting to initialize encoder: x264"),
                   }));
  // Only the returned encoder's record keeps anything; every activation object is released.
  EXPECT_EQ(never.use_count(), 2);  // ours and the table's
}

// On this machine (no render node) the system enumeration lists the software encoders only.
TEST(SystemEnumeratorTest, ListsSoftwareEncodersWithoutGpu) {
  auto h264 = gpu_pipeline::find_hardware_encoder(VideoCodec::H264);
  ASSERT_TRUE(h264.ok()) << h264.error();
  ASSERT_FALSE(h264->empty());
  EXPECT_EQ(h264->back().name.rfind("libx264", 0), 0u) << h264->back().name;
  for (VideoCodec c : {VideoCodec::H264, VideoCodec::H265, VideoCodec::AV1}) {
    auto hw = gpu_pipeline::enum_video_encoders(gpu_pipeline::system_encoder_enumerator(),
                                                gpu_pipeline::video_subtype(c), gpu_pipeline::kEnumFlagHardware);
    ASSERT_TRUE(hw.ok());
    if (!std::filesystem::exists("/dev/dri")) {
      EXPECT_TRUE(hw->empty());
    }
  }
}

}  // namespace
