#include "main_host/unit_install.h"

#include <gtest/gtest.h>

#include "platform/command_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace main_host;
using test_support::TempDir;

TEST(UnitInstall, ExecStartWords) {
  struct Case {
    const char* path;
    const char* word;
  };
  for (auto c : std::vector<Case>{
           {"/usr/lib/velmora/velmora-host", "/usr/lib/velmora/velmora-host"},
           {"/opt/Velmora Remote/velmora-host", "\"/opt/Velmora Remote/velmora-host\""},
           {"/opt/100%/$HOME/velmora-host", "/opt/100%%/$$HOME/velmora-host"},
           {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
       }) {
    EXPECT_EQ(exec_start_word(c.path), c.word) << c.path;
  }
  auto unit = unit_file_text("/usr/lib/velmora/velmora-host");
  EXPECT_NE(unit.find("\nDescription=Velmora Remote Host Service\n"), std::string::npos);
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=/usr/lib/velmora/velmora-host\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_EQ(unit.find("Restart="), std::string::npos);
}

TEST(UnitInstall, InstallTwiceKeepsTheFirstUnit) {
  TempDir dir;
  platform::RecordingRunner runner;
  ASSERT_TRUE(install_service(runner, dir.path, "/usr/lib/velmora/velmora-host", "/usr/bin/systemctl"));
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{
                                {"/usr/bin/systemctl", "enable", "VelmoraHostService.service"},
                                {"/usr/bin/systemctl", "daemon-reload"},
                            }));
  const auto unit = dir.path / "VelmoraHostService.service";
  const auto first = test_support::read_file(unit);
  EXPECT_EQ(first, unit_file_text("/usr/lib/velmora/velmora-host"));
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  runner.clear();
  auto again = install_service(runner, dir.path, "/elsewhere/velmora-host", "/usr/bin/systemctl");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already exists"), std::string::npos) << again.error();
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(test_support::read_file(unit), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(UnitInstall, EnableFailureIsAnError) {
  TempDir dir;
  platform::RecordingRunner runner;
  runner.push_exit(1, "", "Failed to enable unit: Access denied\n");
  auto st = install_service(runner, dir.path, "/usr/lib/velmora/velmora-host", "/usr/bin/systemctl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "systemctl enable failed: Failed to enable unit: Access denied (exit code 1)");
}

TEST(UnitInstall, UninstallDisablesAndRemoves) {
  TempDir dir;
  platform::RecordingRunner runner;
  auto missing = uninstall_service(runner, dir.path, "/usr/bin/systemctl");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("does not exist as an installed service"), std::string::npos);
  EXPECT_TRUE(runner.calls().empty());

  ASSERT_TRUE(install_service(runner, dir.path, "/usr/lib/velmora/velmora-host", "/usr/bin/systemctl"));
  runner.clear();
  ASSERT_TRUE(uninstall_service(runner, dir.path, "/usr/bin/systemctl"));
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{
                                {"/usr/bin/systemctl", "disable", "VelmoraHostService.service"},
                                {"/usr/bin/systemctl", "daemon-reload"},
                            }));
  EXPECT_FALSE(fs::exists(dir.path / "VelmoraHostService.service"));
}
