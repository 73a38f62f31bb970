#include "vdd/vdd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "logging/setup.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Monitors the desktop shows: the physical ones plus the driver's count as last written; unknown
// on the passes listed in `down` (counted from 0).
struct FakeMonitors : vdd::MonitorSource {
  std::uint32_t physical = 0;
  std::vector<bool> down;
  std::size_t calls = 0;
  std::optional<std::uint32_t> count() override {
    std::size_t pass = calls++;
    if (pass < down.size() && down[pass]) return std::nullopt;
    return physical + vdd::read_monitor_count().value_or(0);
  }
};

struct Vdd : ::testing::Test {
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  fs::path file = tmp.path / "VirtualDisplayDriver" / "vdd_settings.xml";
  logging::ScopedCapture cap{"trace"};
  FakeMonitors monitors;

  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Runs the keeper for `passes` passes, then raises the stop flag.
  void keep(int passes) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    int sleeps = 0;
    vdd::KeeperDeps deps{&monitors, [&](std::chrono::milliseconds d) {
                           EXPECT_EQ(d, std::chrono::milliseconds(200));
                           if (++sleeps == passes * 10) *stop = true;
                         }};
    vdd::deactivate_on_disconnect(stop, deps);
    EXPECT_EQ(stop.use_count(), 1);
  }
  std::vector<std::string> lines() { return cap.short_lines(); }
};

const std::string kT = "velmora_host::vdd: ";

}  // namespace

TEST_F(Vdd, InstallWritesTheTemplateOnceAndResetsOnlyTheCount) {
  EXPECT_EQ(vdd::settings_path(), file);
  vdd::install();
  EXPECT_EQ(test_support::read_file(file),
            "<?xml version='1.0' encoding='utf-8'?>\n<vdd_settings>\n<monitors><count>0</count></monitors>\n"
            "<gpu><friendlyname>default</friendlyname></gpu>\n<global><g_refresh_rate>60</g_refresh_rate></global>\n"
            "<resolutions><resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate>"
            "</resolution><resolution><width>2560</width><height>1440</height><refresh_rate>60</refresh_rate>"
            "</resolution></resolutions>\n<options><HardwareCursor>true</HardwareCursor></options>\n</vdd_settings>\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN " + kT + "VDD device node setup failed: no virtual display driver exists on this system",
                         "INFO " + kT + "VDD monitor count reset to 0 (idle)"}));

  put("<a><count>3</count><x/>\r\n<count>7</count></a>");
  vdd::install();
  EXPECT_EQ(test_support::read_file(file), "<a><count>0</count><x/>\r\n<count>7</count></a>");

  put("<a><count>3</a>");
  auto st = vdd::set_monitor_count(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "</count> not found");
  EXPECT_EQ(test_support::read_file(file), "<a><count>3</a>");
  put("<a/>");
  EXPECT_EQ(vdd::set_monitor_count(1).error(), "<count> not found");
  fs::remove(file);
  EXPECT_EQ(vdd::set_monitor_count(1).error().rfind("read " + file.string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Vdd, KeeperShowsOneMonitorOnlyWithoutAPhysicalOne) {
  put("<count> 2 </count>");
  EXPECT_EQ(vdd::read_monitor_count(), 2u);

  put(vdd::settings_template());
  keep(3);  // headless: raised to 1 once, then left alone, and back to 0 at the end
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO " + kT + "VDD monitor count -> 1 (total=0, real=0)",
                                               "INFO " + kT + "VDD deactivated on disconnect (monitor count = 0)"}));
  EXPECT_EQ(vdd::read_monitor_count(), 0u);

  cap.sink().clear();
  monitors.physical = 1;
  keep(3);  // a real monitor: nothing written or logged, also at the end
  EXPECT_TRUE(lines().empty());
}

TEST_F(Vdd, UnknownCountIsWrittenOnTheFirstPass) {
  put("<count>x</count>");
  monitors.physical = 1;
  keep(2);
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO " + kT + "VDD monitor count -> 0 (total=1, real=1)"}));
  EXPECT_EQ(vdd::read_monitor_count(), 0u);

  cap.sink().clear();
  fs::remove(file);  // unreadable: each write fails at DEBUG and is retried
  keep(2);
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rfind("DEBUG " + kT + "VDD set count 0: read ", 0), 0u) << got[0];
  EXPECT_EQ(got[2].rfind("DEBUG " + kT + "VDD deactivate on disconnect: read ", 0), 0u) << got[2];
}

TEST_F(Vdd, UnknownMonitorCountLeavesTheCountAlone) {
  struct Case {
    const char* name;
    std::uint32_t physical;
    std::vector<bool> down;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // A display that comes and goes beside a physical monitor: never a virtual one.
      {"flapping with a monitor", 1, {false, true, false, true, false, true}, {}},
      {"never known", 0, {true, true, true}, {}},
      // Raised while known, kept through the unknown passes, reset at the end.
      {"headless, then lost",
       0,
       {false, true, true},
       {"INFO " + kT + "VDD monitor count -> 1 (total=0, real=0)",
        "INFO " + kT + "VDD deactivated on disconnect (monitor count = 0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(vdd::settings_template());
    cap.sink().clear();
    monitors = FakeMonitors{};
    monitors.physical = c.physical;
    monitors.down = c.down;
    keep(static_cast<int>(c.down.size()));
    EXPECT_EQ(monitors.calls, c.down.size());
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(vdd::read_monitor_count(), 0u);
  }
}

TEST_F(Vdd, UntrustedSettingsAreNotActedOnAndReplacedOnlyByTheTemplate) {
  const std::string planted = "<count>5</count>";
  put(planted);
  ::chmod(file.c_str(), 0666);
  const std::string warn =
      "WARN " + kT + "VDD settings file not trusted, left alone: " + file.string() + ": writable by group or others";
  EXPECT_EQ(vdd::read_monitor_count(), std::nullopt);
  EXPECT_FALSE(vdd::set_monitor_count(1));
  EXPECT_EQ(vdd::read_monitor_count(), std::nullopt);
  EXPECT_EQ(test_support::read_file(file), planted);
  // Said once, not on every pass of the keeper.
  EXPECT_EQ(lines(), std::vector<std::string>{warn});

  // Setting up treats it as missing: a template of ours in its place, the planted file untouched.
  int observer = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(observer, 0);
  cap.sink().clear();
  ASSERT_TRUE(vdd::ensure_settings_file());
  EXPECT_EQ(test_support::read_file(file), vdd::settings_template());
  char buf[64] = {};
  EXPECT_EQ(::pread(observer, buf, sizeof buf - 1, 0), static_cast<ssize_t>(planted.size()));
  EXPECT_EQ(std::string(buf), planted);
  ::close(observer);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"WARN " + kT + "VDD settings file not trusted, replaced with the template: " +
                                     file.string() + ": writable by group or others"});
  EXPECT_EQ(vdd::read_monitor_count(), 0u);
  EXPECT_TRUE(vdd::set_monitor_count(1));
  EXPECT_EQ(vdd::read_monitor_count(), 1u);
}

TEST_F(Vdd, ALinkedDriverFolderIsRefusedAndLeftAsItIs) {
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "vdd_settings.xml") << "<count>4</count>";
  fs::create_directory_symlink(elsewhere, file.parent_path());

  vdd::install();
  EXPECT_EQ(vdd::read_monitor_count(), std::nullopt);
  EXPECT_FALSE(vdd::set_monitor_count(1));
  EXPECT_TRUE(fs::is_symlink(file.parent_path()));
  EXPECT_EQ(test_support::read_file(elsewhere / "vdd_settings.xml"), "<count>4</count>");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"vdd_settings.xml"});
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "WARN " + kT + "VDD settings file: create dir " + file.parent_path().string() + ": " +
                        file.parent_path().string() + ": is a symbolic link");
}
