#include "main_host/unit_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/recording_runner.h"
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
           {"/opt/100%/$HOME/velmora-host", "/opt/100%%/$HOME/velmora-host"},
           {"/opt/semi;colon/velmora-host", "\"/opt/semi;colon/velmora-host\""},
           {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
       }) {
    EXPECT_EQ(exec_start_word(c.path), c.word) << c.path;
  }
  auto unit = *unit_file_text("/usr/lib/velmora/velmora-host");
  EXPECT_NE(unit.find("\nDescription=Velmora Remote Host Service\n"), std::string::npos);
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nExecStart=/usr/lib/velmora/velmora-host\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_EQ(unit.find("Restart="), std::string::npos);
}

// A program path that could end the ExecStart line, or that systemd would read as something
// other than an absolute path, writes nothing and runs nothing.
TEST(UnitInstall, HostilePathsAreRefusedAndNothingIsWritten) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    std::string shown;  // how the error text shows it
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/v\nExecStartPre=/bin/sh -c 'id > /tmp/owned'", "0x0a: /opt/v\\x0aExecStartPre=/bin/sh"},
           {"/opt/v\n[Service]\nUser=root", "0x0a: /opt/v\\x0a[Service]\\x0aUser=root"},
           {"/opt/v\r\nExecStartPre=/bin/true", "0x0d: /opt/v\\x0d\\x0aExecStartPre"},
           {"/opt/v\0/x"s, "0x00: /opt/v\\x00/x"},
           {"/opt/v\tx", "0x09: /opt/v\\x09x"},
           {"/opt/v\x1b[2Jx", "0x1b: /opt/v\\x1b[2Jx"},
           {"/opt/v\x1fx", "0x1f: /opt/v\\x1fx"},
           {"/opt/v\x7fx", "0x7f: /opt/v\\x7fx"},
           {"/opt/long/" + std::string(300, 'a') + "\n", "0x0a: /opt/long/aaaa"},
           {"velmora-host", "not absolute: velmora-host"},
           {"-/usr/bin/velmora-host", "not absolute: -/usr/bin/velmora-host"},
           {"", "not absolute: "},
           {"/opt/it's/velmora-host", "contains ', which systemd does not accept in a command: /opt/it's/"},
           {"/opt/q\"uote/velmora-host", "contains \", which systemd"},
           {"/opt/back\\slash/velmora-host", "contains \\, which systemd"},
       }) {
    SCOPED_TRACE(c.shown);
    auto text = unit_file_text(c.path);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("Refusing to write the service unit: the program path ")) << text.error();
    EXPECT_NE(text.error().find(c.shown), std::string::npos) << text.error();
    EXPECT_EQ(text.error().find_first_of("\n\r"s + '\0'), std::string::npos);

    TempDir dir;
    platform::RecordingRunner runner;
    auto st = install_service(runner, dir.path, c.path, "/usr/bin/systemctl");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), text.error());
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
}

// systemd itself reads back each awkward but legal path as the program that is there.
TEST(UnitInstall, SystemdReadsQuotedPathsBack) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze not installed";
  platform::SystemRunner runner;
  for (const char* name : {"Velmora Remote", "100%", "%n%%", "$HOME", "${PATH}", "$$", "semi;colon", ";",
                           "  two  spaces ", "caf\xC3\xA9"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto program_dir = dir.path / name;
    fs::create_directories(program_dir);
    const auto program = program_dir / "velmora-host";
    fs::copy_file("/bin/true", program);
    const auto units = dir.path / "units";
    fs::create_directories(units);
    platform::RecordingRunner systemctl;
    ASSERT_TRUE(install_service(systemctl, units, program.string(), "/usr/bin/systemctl"));
    auto unit = units / "VelmoraHostService.service";
    auto verify = runner.run({analyze, "verify", unit.string()});
    ASSERT_TRUE(verify) << verify.error();
    EXPECT_TRUE(verify->success()) << test_support::read_file(unit) << verify->stdout_text << verify->stderr_text;
    EXPECT_EQ(verify->stderr_text.find("not executable"), std::string::npos) << verify->stderr_text;
  }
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
  EXPECT_EQ(first, *unit_file_text("/usr/lib/velmora/velmora-host"));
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

// Uninstall takes our firewall table away too, also when there was no unit to remove (a console
// run leaves a table behind), and still reports the missing unit.
TEST(UnitInstall, UninstallRemovesTheFirewallTable) {
  const std::vector<std::string> nft_delete = {"/usr/sbin/nft", "delete", "table", "inet", "velmora_remote"};
  TempDir dir;
  platform::RecordingRunner runner;
  auto missing = uninstall_host(runner, dir.path, "/usr/bin/systemctl");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("does not exist as an installed service"), std::string::npos);
  EXPECT_EQ(runner.calls(), std::vector<std::vector<std::string>>{nft_delete});

  ASSERT_TRUE(install_service(runner, dir.path, "/usr/lib/velmora/velmora-host", "/usr/bin/systemctl"));
  runner.clear();
  runner.push_exit(0);
  runner.push_exit(0);
  runner.push_exit(1, "", "Error: Could not process rule: No such file or directory\n");  // no table: fine
  ASSERT_TRUE(uninstall_host(runner, dir.path, "/usr/bin/systemctl"));
  EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{
                                {"/usr/bin/systemctl", "disable", "VelmoraHostService.service"},
                                {"/usr/bin/systemctl", "daemon-reload"},
                                nft_delete,
                            }));
  EXPECT_FALSE(fs::exists(dir.path / "VelmoraHostService.service"));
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
