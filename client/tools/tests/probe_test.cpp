// gpu_roundtrip_probe as a user runs it: markers, error lines and exit codes, with ffmpeg-made
// fixtures; the decoder's software backend stands in for a render node.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"

namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Outcome probe(const std::string& args, bool software) {
  test_support::TempDir dir("velmora-probe");
  std::string cmd = std::string(software ? "VELMORA_GS_SOFTWARE_DECODER=1 " : "env -u VELMORA_GS_SOFTWARE_DECODER ") +
                    std::getenv("VELMORA_PROBE") + " " + args + " >" + (dir.path / "out").string() + " 2>" +
                    (dir.path / "err").string();
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir.path / "out"), slurp(dir.path / "err")};
}

bool render_node() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test_support::TempDir("velmora-probe-fixtures");
    auto make = [](const std::string& args, const std::string& name) {
      std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x64:rate=30 -frames:v 4 " + args + " " +
                        (dir->path / name).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    make("-c:v libx264 -bf 0 -f h264", "plain.h264");
    make("-c:v libx264 -bf 0 -x264-params aud=1 -f h264", "aud.h264");
    make("-c:v libx265 -x265-params log-level=none:bframes=0 -f hevc", "plain.hevc");
    make("-c:v libx265 -x265-params log-level=none:bframes=0:aud=1 -f hevc", "aud.hevc");
    make("-c:v libx264 -bf 0 -frames:v 1 -f h264", "one.h264");
    std::ofstream(dir->path / "notes.txt") << "not a video stream, only words\n";
    // The stream without its parameter sets: its first unit is a bare IDR.
    std::string s = slurp(dir->path / "plain.h264"), cut;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= s.size(); ++i)
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i);
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
      int type = static_cast<unsigned char>(s[starts[k] + 3]) & 0x1F;
      if (type != 7 && type != 8) cut += std::string("\0", 1) + s.substr(starts[k], end - starts[k]);
    }
    std::ofstream(dir->path / "noparams.h264", std::ios::binary) << cut;
  }
  static void TearDownTestSuite() { delete dir; }
  static std::string fixture(const char* name) { return (dir->path / name).string(); }
  static test_support::TempDir* dir;
};
test_support::TempDir* Probe::dir = nullptr;

TEST_F(Probe, MarkersAndExitCodes) {
  struct Case {
    std::string args;
    bool software;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"--inspect-annex-b", true, 0, "ANNEX_B_INSPECTOR_OK\n", ""},
      {"--cpu-fallback", true, 0, "CPU_FALLBACK_SHARED_TEXTURE_OK\n", ""},
      {"", true, 0, "GPU_H264_SOFTWARE_OK\n", ""},
      {"--inspect-annex-b extra", true, 0, "GPU_H264_SOFTWARE_OK\n", ""},
      {"--h265-file", true, 0, "GPU_H264_SOFTWARE_OK\n", ""},
      {"--h264-roundtrip", true, 0, "GPU_H264_REAL_IDR_SOFTWARE_DECODE_OK\n", ""},
      {"--h264-file " + fixture("plain.h264"), true, 0, "GPU_H264_SOFTWARE_DECODE_OK\n", ""},
      {"--h264-file " + fixture("aud.h264"), true, 0, "GPU_H264_SOFTWARE_DECODE_OK\n", ""},
      {"--h264-file " + fixture("one.h264"), true, 0, "GPU_H264_SOFTWARE_DECODE_OK\n", ""},
      {"--h265-file " + fixture("plain.hevc"), true, 0, "GPU_H265_SOFTWARE_DECODE_OK\n", ""},
      {"--h265-file " + fixture("aud.hevc"), true, 0, "GPU_H265_SOFTWARE_DECODE_OK\n", ""},
      {"--h264-file " + fixture("notes.txt"), true, 6, "",
       "GPU H264 decode failed: Smoke fixture had no Annex-B access units\n"},
      {"--h264-file " + fixture("noparams.h264"), true, 6, "",
       "GPU H264 decode failed: Initial H.26x keyframe lacks complete parameter sets and IDR\n"},
      {"--h264-file " + fixture("missing.h264"), true, 6, "",
       "GPU H264 decode failed: Smoke fixture could not be opened\n"},
  };
  for (const auto& c : cases) {
    auto o = probe(c.args, c.software);
    EXPECT_EQ(o.code, c.code) << c.args << ": " << o.err;
    EXPECT_EQ(o.out, c.out) << c.args;
    EXPECT_EQ(o.err, c.err) << c.args;
  }
}

// No GPU and no software backend in its place: the presenter has no device, whatever the test.
TEST_F(Probe, WithoutAGpuEveryTestFailsAtThePresenter) {
  if (render_node()) GTEST_SKIP() << "a render node is here";
  for (const std::string args : {"", "--inspect-annex-b", "--cpu-fallback", "--h264-roundtrip", "--h265-file x"}) {
    auto o = probe(args, false);
    EXPECT_EQ(o.code, 3) << args << ": " << o.err;
    EXPECT_EQ(o.out, "") << args;
    EXPECT_EQ(o.err.rfind("VAAPI device creation failed: ", 0), 0u) << args << ": " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << args << ": one line";
  }
}

TEST_F(Probe, VaapiMarkersOnARenderNode) {
  if (!render_node()) GTEST_SKIP() << "no render node";
  auto o = probe("--h264-file " + fixture("plain.h264"), false);
  EXPECT_EQ(o.out, "GPU_H264_VAAPI_DECODE_OK\n") << o.err;
  EXPECT_EQ(probe("", false).out, "GPU_H264_VAAPI_OK\n");
}

}  // namespace
