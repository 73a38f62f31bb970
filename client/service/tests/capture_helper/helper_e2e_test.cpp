// The real velmora-capture under Xvfb, driven by the host's capture helper source.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "capture_helper/log_record.h"
#include "capture_receiver/capture_receiver.h"
#include "logging/setup.h"
#include "platform/local_socket.h"
#include "runtime/runtime.h"
#include "test_support.h"
#include "test_support/command.h"
#include "test_support/eventually.h"
#include "xvfb.h"
#include "built_paths.h"

namespace cr = capture_receiver;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::command_output;
using test_support::eventually;
using test_support::read_file;

namespace {

// Runs the program with `args` on `display` (empty: none), returns its exit code; `stderr_text`
// gets what it wrote there.
int run_helper(const std::string& args, const fs::path& program_data, std::string* stderr_text = nullptr,
               const std::string& display = {}) {
  const fs::path err = program_data / "stderr.txt";
  const std::string env = display.empty() ? "env -u DISPLAY " : "env DISPLAY='" + display + "' ";
  const std::string cmd = env + "ProgramData='" + program_data.string() + "' " + VELMORA_CAPTURE_HELPER + " " + args +
                          " 2>'" + err.string() + "' >/dev/null";
  const int rc = std::system(cmd.c_str());
  if (stderr_text) *stderr_text = read_file(err);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(CaptureHelperProgram, BadArgumentsExitTwoWithoutALogFile) {
  test_support::TempDir tmp{"velmora-capture-args"};
  std::string err;
  EXPECT_EQ(run_helper("--fps 241", tmp.path, &err), 2);
  EXPECT_EQ(err, "Invalid capture-helper arguments: fps must be in 1..=240\n");
  EXPECT_EQ(run_helper("--probe-codecs --codec vp9", tmp.path, &err), 2);
  EXPECT_EQ(err, "Invalid capture-helper arguments: codec must be h264, h265, or av1\n");
  EXPECT_FALSE(fs::exists(tmp.path / "VelmoraRemote" / "logs"));
}

std::string read_logs(const fs::path& program_data) {
  std::string log;
  for (auto& e : fs::directory_iterator(program_data / "VelmoraRemote" / "logs")) log += read_file(e.path());
  return log;
}

// Without a display no capture pipeline builds, whatever encoders the machine has: every codec
// fails with its own warning and the mask is 0.
TEST(CaptureHelperProgram, ProbeWithoutADisplayPassesNoCodec) {
  test_support::TempDir tmp{"velmora-capture-probe-none"};
  EXPECT_EQ(run_helper("--probe-codecs", tmp.path), 64);
  const std::string log = read_logs(tmp.path);
  for (const char* name : {"H.264", "H.265/HEVC", "AV1"})
    EXPECT_NE(log.find(std::string(" WARN velmora_capture: ") + name + " capture pipeline probe failed: "),
              std::string::npos)
        << name << "\n"
        << log;
  EXPECT_NE(log.find("Capture-helper exact codec probe mask: 0x00"), std::string::npos) << log;
}

TEST(CaptureHelperProgram, ProbeExitsWithTheMaskOfTheEncodersThatOpen) {
  auto x = capture_testing::Xvfb::start(640, 480);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
  test_support::TempDir tmp{"velmora-capture-probe"};
  // XRandR sees the screen's monitor: the driver's settings stay as they are.
  const fs::path settings = tmp.path / "VirtualDisplayDriver" / "vdd_settings.xml";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "<monitors><count>0</count></monitors>\n";
  const int rc = run_helper("--probe-codecs", tmp.path, nullptr, (*x)->display());
  EXPECT_EQ(read_file(settings), "<monitors><count>0</count></monitors>\n");
  ASSERT_GE(rc, 64);
  ASSERT_LE(rc, 71);
  const int mask = rc - 64;
  // What FFmpeg opens here decides the mask.
  const std::string encoders = command_output("ffmpeg -hide_banner -encoders 2>/dev/null");
  auto has = [&](const char* name) { return encoders.find(name) != std::string::npos; };
  EXPECT_EQ((mask & 1) != 0, has("libx264") || has("h264_vaapi"));
  EXPECT_EQ((mask & 2) != 0, has("libx265") || has("hevc_vaapi"));
  EXPECT_EQ((mask & 4) != 0, has("libsvtav1") || has("av1_vaapi"));
  const std::string log = read_logs(tmp.path);
  char want[64];
  std::snprintf(want, sizeof want, "Capture-helper exact codec probe mask: 0x%02X", mask);
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(log.find("Capture config"), std::string::npos);
  EXPECT_NE(log.find("  INFO velmora_capture: Physical monitor count: 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  INFO velmora_capture: VDD monitor count: 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("VDD settings monitor count set to 1"), std::string::npos) << log;

  // One file per UTC day; the compiled-in modules show under this program's name.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(tmp.path / "VelmoraRemote" / "logs")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(velmora-capture\.log\.\d{4}-\d\d-\d\d)"))) << names[0];
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora_capture: Velmora Capture Helper starting\.\.\.\n)")));
  EXPECT_EQ(log.find("velmora_host::"), std::string::npos);
  EXPECT_NE(log.find(" velmora_capture::gpu_pipeline: "), std::string::npos);
}

class CaptureHelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper serves root only";
    auto x = capture_testing::Xvfb::start(640, 480);
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(capture_testing::paint_root_noise(xvfb_->display()).ok());
    fs::create_directories(bin_);
    fs::create_directory(run_dir_);
    fs::permissions(run_dir_, fs::perms::owner_all);
    fs::create_symlink(VELMORA_CAPTURE_HELPER, bin_ / "velmora-capture");
    fs::create_symlink(VELMORA_FAKE_HELPER, bin_ / "velmora-input");
    auto s = test_support::own_session("4");
    s.display = xvfb_->display();
    sessions_->add(s);
    sessions_->set_active("4");
  }
  void TearDown() override {
    if (receiver_) receiver_->stop();
  }

  std::optional<cr::EncodedFrame> next(cr::FrameReceiver& rx, std::chrono::milliseconds limit = 10s) {
    auto r = rt_.block_on(runtime::timeout(limit, rx.recv()));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // The first frame within the time for which pred holds, painting the root window meanwhile.
  template <class Pred>
  std::optional<cr::EncodedFrame> first_frame(cr::FrameReceiver& rx, Pred pred, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)capture_testing::paint_root_noise(xvfb_->display());
      auto f = next(rx);
      if (!f) return std::nullopt;
      if (pred(*f)) return f;
    }
    return std::nullopt;
  }
  std::string helper_log() {
    std::string log;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(tmp_.path / "VelmoraRemote" / "logs", ec)) log += read_file(e.path());
    return log;
  }
  bool log_has(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return helper_log().find(text) != std::string::npos; }, limit);
  }

  test_support::TempDir tmp_{"velmora-capture-e2e"};
  fs::path bin_ = tmp_.path / "bin";
  fs::path run_dir_ = tmp_.path / "run";
  test_support::ScopedEnv pd_{"ProgramData", tmp_.path.string()};
  test_support::ScopedEnv rd_{"VELMORA_RUNTIME_DIR", run_dir_.string()};
  logging::ScopedCapture cap_{"info"};
  std::unique_ptr<capture_testing::Xvfb> xvfb_;
  std::shared_ptr<test_support::FakeSessions> sessions_ = std::make_shared<test_support::FakeSessions>();
  cr::SharedFlag keyframe_ = std::make_shared<std::atomic<bool>>(false);
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<cr::CaptureReceiver> receiver_;
};

TEST_F(CaptureHelperE2E, FramesDecodeAndFollowThePointerAndRequests) {
  receiver_ = std::make_unique<cr::CaptureReceiver>(sessions_, (bin_ / "velmora-capture").string(),
                                                    gpu_pipeline::VideoCodec::H264, 4000, keyframe_, std::nullopt);
  auto rx = receiver_->start(30);
  ASSERT_TRUE(rx.ok()) << rx.error();

  auto first = next(*rx, 20s);
  ASSERT_TRUE(first) << helper_log();
  EXPECT_TRUE(first->is_keyframe);
  std::string stream(first->data.begin(), first->data.end());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(capture_testing::paint_root_noise(xvfb_->display()).ok());
    auto f = next(*rx);
    ASSERT_TRUE(f);
    stream.append(f->data.begin(), f->data.end());
  }
  const fs::path file = tmp_.path / "out.h264";
  std::ofstream(file, std::ios::binary) << stream;
  const auto probe =
      command_output("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                     file.string() + "'");
  EXPECT_EQ(probe, "h264,640,480\n");

  // The encoder's name is left for the host.
  EXPECT_FALSE(read_file(tmp_.path / "VelmoraRemote" / "encoder_info.txt").empty());

  // The pointer's place travels with the frames.
  // Each paint makes a frame within milliseconds, while a change reaches the helper through other
  // threads and pipes, which a loaded machine may hold back for many paints: each wait is for a
  // frame that shows the change within a time, not within a count of frames.
  capture_testing::run(xvfb_->display(), {"xdotool", "mousemove", "123", "77"});
  auto moved = first_frame(*rx, [](const cr::EncodedFrame& f) { return f.cursor_x == 123 && f.cursor_y == 77; });
  EXPECT_TRUE(moved);

  // A key-frame request makes the coming frames start with an IDR: one made before the periodic
  // IDR (every 600 frames, 20 s at 30 fps) is due.
  keyframe_->store(true);
  auto key = first_frame(*rx, [](const cr::EncodedFrame& f) { return f.is_keyframe; });
  ASSERT_TRUE(key);
  EXPECT_LT(key->timestamp_us, 19'000'000u);
  EXPECT_TRUE(log_has("Capture config: codec=H.264, fps=30, bitrate=4000kbps, output=native/height-controlled"));
}

TEST_F(CaptureHelperE2E, LogSocketGivesTheQueuedStartUpLinesThenTheConnectedLine) {
  const std::string channel = "0123456789abcdef0123456789abcdef";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("VELMORA_TRANSLOG", "True", 1);
    ::execl(VELMORA_CAPTURE_HELPER, "velmora-capture", "--channel", channel.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Everything is logged before a reader comes.
  ASSERT_TRUE(log_has("Waiting for service connection to frame pipe..."));
  ASSERT_TRUE(log_has("[LOG_PIPE] Waiting for service connection on "));
  namespace ls = platform::local_socket;
  auto c = ls::connect(run_dir_ / ("VelmoraLog-" + channel), ls::Kind::stream);
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<std::string> lines;
  std::vector<std::string> messages;
  for (;;) {
    std::array<std::uint8_t, capture_helper::kLogHeaderSize> h{};
    ASSERT_TRUE(c->read_exact(h, {.timeout = 5s}).ok());
    const auto header = capture_helper::decode_log_header(h);
    ASSERT_EQ(header.magic, capture_helper::kLogMagic);
    std::string text(header.length, '\0');
    ASSERT_TRUE(c->read_exact({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, {.timeout = 5s}).ok());
    lines.push_back(text);
    if (text.find("\"message\":\"[LOG_PIPE] Service connected to log pipe!\"") != std::string::npos) break;
    ASSERT_LT(lines.size(), 200u);
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const fs::path file = tmp_.path / "log_lines.json";
  std::ofstream(file, std::ios::binary) << all;
  {
    std::istringstream in(command_output("jq -r .message '" + file.string() + "'"));
    for (std::string m; std::getline(in, m);) messages.push_back(m);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The banner comes first and whole; the rest follow in the order they were logged.
  const std::string bar(40, '=');
  ASSERT_GE(messages.size(), 7u);
  EXPECT_EQ(messages[0], bar);
  EXPECT_EQ(messages[1], "Velmora Capture Helper starting...");
  EXPECT_EQ(messages[2], "Version: 1.2.0 (with log sync)");
  EXPECT_TRUE(messages[3].starts_with("Session ID: ")) << messages[3];
  EXPECT_EQ(messages[4], "PID: " + std::to_string(pid));
  EXPECT_EQ(messages[5], "Log sync enabled: true");
  EXPECT_EQ(messages[6], bar);
  const std::vector<std::string> in_order = {
      "Capture config: codec=H.264, fps=60, bitrate=20000kbps, output=native/height-controlled, channel=" + channel,
      "[LOG_PIPE] Log pipe server starting...",
      "[LOG_PIPE] Waiting for service connection on " + (run_dir_ / ("VelmoraLog-" + channel)).string() + "...",
      "[LOG_PIPE] Service connected to log pipe!"};
  std::size_t at = 0;
  for (const auto& m : messages)
    if (at < in_order.size() && m == in_order[at]) ++at;
  EXPECT_EQ(at, in_order.size()) << "missing or out of order: " << (at < in_order.size() ? in_order[at] : "");
  // Every record is one JSON object with the four keys in order.
  EXPECT_EQ(command_output("jq -c keys_unsorted '" + file.string() + "' | sort -u"),
            "[\"level\",\"message\",\"target\",\"timestamp\"]\n");
  EXPECT_EQ(command_output("jq -c . '" + file.string() + "' | wc -l"), std::to_string(lines.size()) + "\n");
  EXPECT_NE(helper_log().find("INFO velmora_capture: Log sync enabled: true\n"), std::string::npos);
}

TEST_F(CaptureHelperE2E, SigtermEndsTheProgramWithZeroPromptly) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::execl(VELMORA_CAPTURE_HELPER, "velmora-capture", "--fps", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(log_has("Waiting for service connection to frame pipe..."));
  ::kill(pid, SIGTERM);
  int status = 0;
  // The wait for a connection is woken by the signal: a program stuck in it never ends.
  bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto log = helper_log();
  EXPECT_NE(log.find("Received shutdown signal"), std::string::npos);
  EXPECT_NE(log.find("Capture helper exiting"), std::string::npos);
  EXPECT_NE(
      log.find(
          "Capture config: codec=H.264, fps=30, bitrate=20000kbps, output=native/height-controlled, channel=legacy"),
      std::string::npos);
}

TEST_F(CaptureHelperE2E, ThreeFailedRunsInARowExitOne) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A display that cannot be opened: every pipeline fails.
    ::setenv("DISPLAY", "unix:/nonexistent/velmora", 1);
    ::execl(VELMORA_CAPTURE_HELPER, "velmora-capture", "--output-width", "4000", "--output-height", "3000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 40 && !ended; ++i) {
    auto c = platform::local_socket::connect(run_dir_ / "VelmoraCaptureHelper", platform::local_socket::Kind::stream);
    if (c) {
      std::uint8_t b[1];
      (void)c->read_some(b, {.timeout = 5s});
    }
    std::this_thread::sleep_for(100ms);
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << helper_log();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string why = "DuplicateOutput: XOpenDisplay failed: cannot open display 'unix:/nonexistent/velmora'";
  const auto log = helper_log();
  EXPECT_NE(log.find("Capture loop error (1/3): " + why), std::string::npos);
  EXPECT_NE(log.find("ERROR velmora_capture: Capture loop error (3/3): " + why + "\n"), std::string::npos);
  EXPECT_TRUE(
      log.ends_with("ERROR velmora_capture: Capture helper error: Capture pipeline failed three times: " + why + "\n"))
      << log.substr(log.size() > 600 ? log.size() - 600 : 0);
}

}  // namespace
