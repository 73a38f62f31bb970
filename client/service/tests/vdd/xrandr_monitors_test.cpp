// The keeper's monitor count on a private Xvfb: RandR's active monitors as xrandr changes them,
// a server that goes away and comes back, and the keeper itself on that desktop.
#include "vdd/xrandr_monitors.h"

#include <gtest/gtest.h>

#include <fstream>

#include "logging/setup.h"
#include "test_support.h"
#include "xvfb.h"

namespace fs = std::filesystem;

namespace {

const std::string kT = "velmora_host::vdd: ";

struct XrandrMonitors : ::testing::Test {
  std::unique_ptr<capture_testing::Xvfb> x;
  logging::ScopedCapture cap{"trace"};

  void SetUp() override {
    auto started = capture_testing::Xvfb::start(1920, 1080);
    ASSERT_TRUE(started) << started.error();
    x = std::move(*started);
  }
  int xrandr(const std::string& args) {
    return capture_testing::run(x->display(), {"sh", "-c", "xrandr " + args + " 2>/dev/null"}).exit_code;
  }
  std::vector<std::string> lines() { return cap.short_lines(); }
};

}  // namespace

TEST_F(XrandrMonitors, CountsActiveMonitorsAcrossALostServer) {
  for (bool from_env : {false, true}) {
    SCOPED_TRACE(from_env ? "$DISPLAY" : "named display");
    test_support::ScopedEnv env{"DISPLAY", from_env ? std::optional<std::string>(x->display()) : std::nullopt};
    vdd::XrandrMonitorSource source(from_env ? "" : x->display());
    EXPECT_EQ(source.count(), 1u);
    ASSERT_EQ(xrandr("--setmonitor VIRT 960/254x1080/286+960+0 none"), 0);
    EXPECT_EQ(source.count(), 2u);  // asked afresh every time
    ASSERT_EQ(xrandr("--delmonitor VIRT"), 0);
    EXPECT_EQ(source.count(), 1u);
  }

  vdd::XrandrMonitorSource source(x->display());
  // The output switched off (xrandr then fails to shrink the screen): a real answer of 0.
  xrandr("--output screen --off");
  EXPECT_EQ(source.count(), 0u);
  ASSERT_EQ(xrandr("--output screen --auto"), 0);
  EXPECT_EQ(source.count(), 1u);

  cap.sink().clear();
  x->stop();
  EXPECT_EQ(source.count(), std::nullopt);  // the open connection breaks
  EXPECT_EQ(source.count(), std::nullopt);  // nothing to open
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);  // once per failure spell
  EXPECT_EQ(got[0].rfind("DEBUG " + kT + "VDD monitor count unknown: ", 0), 0u) << got[0];

  ASSERT_TRUE(x->restart());
  EXPECT_EQ(source.count(), 1u);
  x->stop();
  EXPECT_EQ(source.count(), std::nullopt);
  EXPECT_EQ(lines().size(), 2u);  // a new spell is logged again

  vdd::XrandrMonitorSource never(x->display());
  EXPECT_EQ(never.count(), std::nullopt);
}

TEST_F(XrandrMonitors, KeeperOnTheDesktop) {
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  ASSERT_TRUE(vdd::ensure_settings_file());
  vdd::XrandrMonitorSource source(x->display());

  // Runs the keeper; `between(pass)` runs after each pass, and the keeper stops after `passes`.
  auto keep = [&](int passes, const std::function<void(int)>& between) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    int sleeps = 0;
    vdd::KeeperDeps deps{&source, [&](std::chrono::milliseconds) {
                           if (++sleeps % 10 != 0) return;
                           between(sleeps / 10);
                           if (sleeps / 10 == passes) *stop = true;
                         }};
    vdd::deactivate_on_disconnect(stop, deps);
  };

  // A monitor, then the server lost and back: the count is never touched.
  keep(4, [&](int pass) {
    if (pass == 1) x->stop();
    if (pass == 3) {
      ASSERT_TRUE(x->restart());
    }
  });
  for (auto& l : lines()) EXPECT_EQ(l.find("INFO"), std::string::npos) << l;
  EXPECT_EQ(vdd::read_monitor_count(), 0u);

  // No active monitor: one virtual monitor while it lasts, none after.
  cap.sink().clear();
  xrandr("--output screen --off");
  std::optional<std::uint32_t> during;
  keep(2, [&](int) { during = vdd::read_monitor_count(); });
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO " + kT + "VDD monitor count -> 1 (total=0, real=0)",
                                               "INFO " + kT + "VDD deactivated on disconnect (monitor count = 0)"}));
  EXPECT_EQ(vdd::read_monitor_count(), 0u);
}
