#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "capture_helper/helper_main.h"
#include "logging/setup.h"
#include "platform/paths.h"

namespace capture_helper {
namespace {

namespace ls = platform::local_socket;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ServerRun {
  fs::path dir = fs::temp_directory_path() / ("vch-frames-" + std::to_string(::getpid()));
  Cells cells;
  logging::ScopedCapture log{"velmora_capture=info"};
  std::vector<base::Status> outcomes;  // what each run returns, in order; then success
  int runs = 0;

  ServerRun() {
    fs::create_directories(dir);
    ::setenv("VELMORA_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~ServerRun() {
    ::unsetenv("VELMORA_RUNTIME_DIR");
    fs::remove_all(dir);
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (auto& e : log.sink().events())
      if (e.message.find(text) != std::string::npos) found.push_back(e.message);
    return found;
  }
};

// A host that connects again and again until the server stops.
void host_connects(const fs::path& path, const std::atomic<bool>& stop,
                   std::vector<std::chrono::steady_clock::time_point>& at) {
  while (!stop) {
    auto c = ls::connect(path, ls::Kind::stream);
    if (!c) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    at.push_back(std::chrono::steady_clock::now());
    std::uint8_t b[1];
    (void)c->read_some(b);  // until the helper closes its end
  }
}

TEST(FramePipeServer, ThreeFailuresInARowEndIt) {
  ServerRun s;
  s.outcomes = {base::Err("a"), base::Err("b"), base::ok(),        base::Err("c"),
                base::Err("d"), base::Err("e"), base::Err("never")};
  std::atomic<bool> stop{false};
  std::vector<std::chrono::steady_clock::time_point> connects;
  std::thread host(host_connects, s.dir / "frames", std::cref(stop), std::ref(connects));
  CaptureRun run = [&](FrameWriter&) { return s.outcomes.at(static_cast<std::size_t>(s.runs++)); };
  auto r = run_frame_pipe_server("frames", s.cells, run, nullptr);
  stop = true;
  host.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Capture pipeline failed three times: e");
  EXPECT_EQ(s.runs, 6);
  EXPECT_EQ(s.lines_with("Capture loop error (").size(), 5u);
  EXPECT_EQ(s.lines_with("Capture loop error (2/3): b").size(), 1u);
  EXPECT_EQ(s.lines_with("Capture loop error (1/3): c").size(), 1u) << "a normal end resets the count";
  EXPECT_EQ(s.lines_with("Capture loop error (3/3): e").size(), 1u);
  EXPECT_EQ(s.lines_with("Capture loop ended normally").size(), 1u);
  ASSERT_GE(connects.size(), 2u);
  EXPECT_GE(connects[1] - connects[0], 480ms) << "a new connection is served after the pause";
}

TEST(FramePipeServer, ACancelledWaitEndsItNormally) {
  ServerRun s;
  auto cancel = ls::Canceller::create();
  ASSERT_TRUE(cancel.ok());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    s.cells.running->store(false);
    (*cancel)->cancel();
  });
  CaptureRun run = [&](FrameWriter&) { return base::ok(); };
  auto r = run_frame_pipe_server("frames", s.cells, run, cancel->get());
  stopper.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(s.lines_with("Capture server shutting down").size(), 1u);
  EXPECT_FALSE(fs::exists(s.dir / "frames"));
}

}  // namespace
}  // namespace capture_helper

namespace capture_helper {
namespace {

TEST(HelperLogTargets, CompiledInModulesShowUnderTheProgramsName) {
  EXPECT_EQ(helper_target("velmora_host::gpu_pipeline"), "velmora_capture::gpu_pipeline");
  EXPECT_EQ(helper_target("velmora_host::gdi_capture"), "velmora_capture::gdi_capture");
  EXPECT_EQ(helper_target("velmora_capture"), "velmora_capture");
  EXPECT_EQ(helper_target("velmora_hostile"), "velmora_hostile");
}

}  // namespace
}  // namespace capture_helper
