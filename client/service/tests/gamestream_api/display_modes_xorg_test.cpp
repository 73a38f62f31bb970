// The display-mode list and change under a real Xorg whose dummy driver offers a known set of
// modes, and the ordering rules on recorded mode lists.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/input/display_modes.h"
#include "platform/input/recording.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

namespace gamestream_host {
namespace {

namespace pi = platform::input;

// A test stuck on the server is ended after a minute with the stacks of this process and the
// server's log, rather than by the test runner's timeout with nothing to go on.
class Watchdog {
 public:
  explicit Watchdog(std::string log) : log_(std::move(log)), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock l(mu_);
    if (cv_.wait_for(l, std::chrono::seconds(60), [this] { return done_; })) return;
    std::fprintf(stderr, "stuck for 60 s; the stacks:\n%s\nthe server's log ends:\n",
                 capture_testing::run("", {"gdb", "-batch", "-p", std::to_string(::getpid()), "-ex",
                                           "thread apply all bt"}).out.c_str());
    std::ifstream in(log_);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::fputs(all.substr(all.size() > 4000 ? all.size() - 4000 : 0).c_str(), stderr);
    std::abort();
  }
  std::string log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct XorgDummy : ::testing::Test {
  test_support::TempDir dir{"velmora-xorg"};
  Watchdog watchdog{(dir.path / "xorg.log").string()};
  std::unique_ptr<capture_testing::Xvfb> x;
  std::unique_ptr<pi::DisplaySettings> display;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Xorg needs root";
    if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
      GTEST_SKIP() << "xserver-xorg-video-dummy is not installed";
    auto started = capture_testing::Xvfb::start_dummy_xorg(dir.path.string());
    ASSERT_TRUE(started) << started.error();
    x = std::move(*started);
    auto d = pi::open_xrandr(x->display());
    ASSERT_TRUE(d) << d.error();
    display = std::move(*d);
  }

  // The current mode's line of `xrandr --current`: "<name> <rate>*" with the name cut at "_".
  std::string current_line() {
    auto r = capture_testing::run(x->display(), {"xrandr", "--current"});
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
      if (l.find('*') != std::string::npos) return l;
    return "";
  }
  void xrandr_mode(const std::string& name) {
    auto r = capture_testing::run(x->display(), {"xrandr", "--output", "DUMMY0", "--mode", name});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
};

TEST_F(XorgDummy, ListsOneModePerSizeWithItsHighestRate) {
  EXPECT_EQ(list_display_modes(*display),
            (std::vector<DisplayMode>{{2560, 1440, 60}, {1920, 1080, 144}, {1280, 720, 60}}));
}

TEST_F(XorgDummy, AChangeKeepsTheCurrentRate) {
  ASSERT_EQ(display->current(), (pi::DisplayMode{1920, 1080, 60, 32}));
  ASSERT_TRUE(set_display_resolution(*display, 1280, 720));
  std::istringstream line(current_line());
  std::string name;
  double rate = 0;
  line >> name >> rate;
  EXPECT_EQ(name.substr(0, name.find('_')), "1280x720");
  EXPECT_NEAR(rate, 60.0, 0.5);
  EXPECT_EQ(display->current(), (pi::DisplayMode{1280, 720, 60, 32}));
}

TEST_F(XorgDummy, RefusalsCarryTheirCodeAndChangeNothing) {
  // A zero side never reaches the server.
  auto zero = set_display_resolution(*display, 0, 1080);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "invalid resolution 0x1080");

  auto unknown = set_display_resolution(*display, 1000, 1000);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "XRandR mode change failed: code -2");

  // At 144 Hz only 1920x1080 can be shown: another size is refused, not shown at 60 Hz.
  xrandr_mode("1920x1080_144");
  ASSERT_EQ(display->current(), (pi::DisplayMode{1920, 1080, 144, 32}));
  auto other_rate = set_display_resolution(*display, 2560, 1440);
  ASSERT_FALSE(other_rate);
  EXPECT_EQ(other_rate.error(), "XRandR mode change failed: code -2");
  EXPECT_EQ(display->current(), (pi::DisplayMode{1920, 1080, 144, 32}));
}

TEST(DisplayModeOrder, EqualPixelCountsGoWidestFirstAndOtherDepthsAreLeftOut) {
  struct Case {
    const char* what;
    std::vector<pi::DisplayMode> modes;
    std::vector<DisplayMode> listed;
  };
  const Case cases[] = {
      {"same pixel count", {{1440, 1000, 60, 32}, {1600, 900, 60, 32}}, {{1600, 900, 60}, {1440, 1000, 60}}},
      {"16-bit only size", {{1024, 768, 75, 16}, {800, 600, 60, 32}}, {{800, 600, 60}}},
      {"16-bit higher rate", {{1280, 720, 60, 32}, {1280, 720, 120, 16}}, {{1280, 720, 60}}},
      {"first place kept", {{800, 600, 60, 32}, {1024, 768, 60, 32}, {800, 600, 85, 32}},
       {{1024, 768, 60}, {800, 600, 85}}},
  };
  for (const auto& c : cases) {
    pi::RecordingDisplaySettings d;
    d.modes = c.modes;
    EXPECT_EQ(list_display_modes(d), c.listed) << c.what;
  }
}

}  // namespace
}  // namespace gamestream_host
