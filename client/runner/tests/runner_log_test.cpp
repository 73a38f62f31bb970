// The runner's diagnostics files: the terminal's while the client's log folder is missing, then
// the folder's file, opened for each line (a line after the file is moved makes it anew).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "runner_log.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunnerLog, TheTerminalTakesLinesUntilTheFolderIsThenTheFileDoes) {
  test_support::TempDir dir{"velmora-runner-log"};
  test_support::ScopedEnv programData("ProgramData", std::nullopt);
  test_support::ScopedEnv state("XDG_STATE_HOME", dir.path.string());
  const std::filesystem::path folder = dir.path / "VelmoraRemote" / "logs";

  ::testing::internal::CaptureStderr();
  runner::AppendRunnerLog("gamestream-video.log", "[GameStreamVideo] before the folder");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[GameStreamVideo] before the folder\n");
  EXPECT_FALSE(std::filesystem::exists(folder));  // nothing here makes folders

  std::filesystem::create_directories(folder);
  ::testing::internal::CaptureStderr();
  runner::AppendRunnerLog("gamestream-video.log", "[GameStreamVideo] first_submit ingress codec=h264");
  std::filesystem::rename(folder / "gamestream-video.log", folder / "moved.log");
  runner::AppendRunnerLog("gamestream-video.log", "[GameStreamVideo] first_submit texture_publish begin");
  runner::AppendRunnerLog("ldplayer-input-bridge.log", "started without adb");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Each line behind its local time to the millisecond.
  const std::regex stamp(R"((^|\n)\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
  auto unstamped = [&](const std::string& text) { return std::regex_replace(text, stamp, "$1"); };
  EXPECT_EQ(unstamped(readAll(folder / "moved.log")), "[GameStreamVideo] first_submit ingress codec=h264\n");
  EXPECT_EQ(unstamped(readAll(folder / "gamestream-video.log")),
            "[GameStreamVideo] first_submit texture_publish begin\n");
  EXPECT_EQ(unstamped(readAll(folder / "ldplayer-input-bridge.log")), "started without adb\n");
}

}  // namespace
