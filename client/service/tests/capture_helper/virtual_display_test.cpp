// The helper's start-up look at the monitors and the outside display driver's settings, with a
// scripted monitor count and a settings file of the case's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_helper/helper_main.h"
#include "logging/setup.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace capture_helper {
namespace {

namespace fs = std::filesystem;

class Monitors final : public vdd::MonitorSource {
 public:
  explicit Monitors(std::optional<std::uint32_t> n) : n_(n) {}
  std::optional<std::uint32_t> count() override { return n_; }

 private:
  std::optional<std::uint32_t> n_;
};

constexpr const char* kDevice =
    "WARN velmora_capture: VDD device node creation failed: no virtual display driver exists on this system, and "
    "the X server has no connected output";

TEST(VirtualDisplay, OnlyADesktopWithoutMonitorsAsksForOne) {
  struct Case {
    std::optional<std::uint32_t> monitors;
    std::optional<std::string> settings;  // none: no file
    std::string after;                    // the file's text afterwards
    std::vector<std::string> lines;
  } cases[] = {
      {1,
       "<monitors><count>0</count></monitors>",
       "<monitors><count>0</count></monitors>",
       {"INFO velmora_capture: Physical monitor count: 1", "INFO velmora_capture: VDD monitor count: 0"}},
      {0,
       "<count>0</count><x><count>0</count></x>",
       "<count>1</count><x><count>1</count></x>",
       {"INFO velmora_capture: Physical monitor count: 0", "INFO velmora_capture: VDD monitor count: 0",
        "INFO velmora_capture: VDD settings monitor count set to 1", kDevice}},
      {0,
       "<count>2</count>",
       "<count>2</count>",
       {"INFO velmora_capture: Physical monitor count: 0", "INFO velmora_capture: VDD monitor count: 2", kDevice}},
      {0,
       "<count>-3</count>",
       "<count>-3</count>",
       {"INFO velmora_capture: Physical monitor count: 0", "INFO velmora_capture: VDD monitor count: -3", kDevice}},
      // No element, or blanks around the number: read as 0, written back as it was.
      {0,
       "<monitors/>",
       "<monitors/>",
       {"INFO velmora_capture: Physical monitor count: 0", "INFO velmora_capture: VDD monitor count: 0",
        "INFO velmora_capture: VDD settings monitor count set to 1", kDevice}},
      {0,
       "<count> 0 </count>",
       "<count> 0 </count>",
       {"INFO velmora_capture: Physical monitor count: 0", "INFO velmora_capture: VDD monitor count: 0",
        "INFO velmora_capture: VDD settings monitor count set to 1", kDevice}},
      {std::nullopt,
       "<count>0</count>",
       "<count>0</count>",
       {"WARN velmora_capture: Physical monitor count unknown; VDD settings left alone"}},
  };
  for (const auto& c : cases) {
    test_support::TempDir tmp{"velmora-vdd"};
    test_support::ScopedEnv program_data("ProgramData", tmp.path.string());
    const fs::path file = tmp.path / "VirtualDisplayDriver" / "vdd_settings.xml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << *c.settings;
    logging::ScopedCapture cap("velmora_capture=info,off");
    Monitors monitors(c.monitors);
    prepare_virtual_display(monitors);
    EXPECT_EQ(test_support::read_file(file), c.after) << *c.settings;
    EXPECT_EQ(cap.short_lines(), c.lines) << *c.settings;
  }
  // No settings file: one warning, nothing made.
  test_support::TempDir tmp{"velmora-vdd"};
  test_support::ScopedEnv program_data("ProgramData", tmp.path.string());
  logging::ScopedCapture cap("velmora_capture=info,off");
  Monitors none(0);
  prepare_virtual_display(none);
  const fs::path file = tmp.path / "VirtualDisplayDriver" / "vdd_settings.xml";
  EXPECT_EQ(cap.short_lines(),
            (std::vector<std::string>{"INFO velmora_capture: Physical monitor count: 0",
                                      "WARN velmora_capture: VDD settings file not found: " + file.string()}));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace capture_helper
