#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;

}  // namespace

TEST(Paths, ProductFoldersFollowProgramData) {
  {
    ScopedEnv v("ProgramData", std::nullopt);
    EXPECT_EQ(platform::product_dir(), "/var/lib/VelmoraRemote");
    EXPECT_EQ(platform::logs_dir(), "/var/lib/VelmoraRemote/logs");
  }
  {
    ScopedEnv v("ProgramData", "/srv/data");
    EXPECT_EQ(platform::logs_dir(), "/srv/data/VelmoraRemote/logs");
  }
  {
    // An empty value is used unchanged: a folder relative to the current one.
    ScopedEnv v("ProgramData", "");
    EXPECT_EQ(platform::logs_dir(), "VelmoraRemote/logs");
  }
  {
    ScopedEnv v("ProgramData", "/srv/\xff\xfe");
    EXPECT_EQ(platform::program_data_dir(), "/var/lib");
  }
}

TEST(Paths, OtherVariablesAndFallbacks) {
  {
    ScopedEnv t("TEMP", "/scratch"), u("USERPROFILE", "/home/ann"), c("COMPUTERNAME", "desk-7");
    EXPECT_EQ(platform::temp_dir(), "/scratch");
    EXPECT_EQ(platform::user_profile_dir(), fs::path("/home/ann"));
    EXPECT_EQ(platform::computer_name(), "desk-7");
  }
  ScopedEnv t("TEMP", std::nullopt), u("USERPROFILE", std::nullopt), c("COMPUTERNAME", std::nullopt),
      h("HOME", "/home/bob");
  // The temporary folder: TEMP, then TMP, then TMPDIR; an empty or invalid value is skipped.
  struct Case {
    std::optional<std::string> temp, tmp, tmpdir;
    const char* want;
  } cases[] = {
      {std::nullopt, "/t2", "/t3", "/t2"},      {"", "/t2", "/t3", "/t2"},
      {"/t1\xff", std::nullopt, "/t3", "/t3"},  {"/t1", "/t2", "/t3", "/t1"},
      {std::nullopt, "", std::nullopt, "/tmp"},
  };
  for (const auto& k : cases) {
    ScopedEnv a("TEMP", k.temp), b("TMP", k.tmp), d("TMPDIR", k.tmpdir);
    EXPECT_EQ(platform::temp_dir(), k.want) << k.want;
  }
  ScopedEnv no_tmp("TMP", std::nullopt), no_tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(platform::temp_dir(), "/tmp");
  EXPECT_EQ(platform::user_profile_dir(), fs::path("/home/bob"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(platform::computer_name(), host);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(platform::user_profile_dir().has_value());  // from the user database
}

TEST(Paths, ValidUtf8) {
  EXPECT_TRUE(platform::valid_utf8("C:/Programmdaten/Ärger/日本/🙂"));
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(platform::valid_utf8(bad)) << bad;
  }
}

TEST(Paths, RuntimeFolderIsPrivate) {
  {
    ScopedEnv v("VELMORA_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(platform::runtime_dir(), "/run/velmora");
  }
  test_support::TempDir tmp{"velmora-run"};
  const fs::path& base = tmp.path;
  fs::path dir = base / "rt";
  ScopedEnv v("VELMORA_RUNTIME_DIR", dir.c_str());
  EXPECT_EQ(platform::runtime_path("VelmoraCapture-7"), dir / "VelmoraCapture-7");

  auto made = platform::ensure_runtime_dir();
  ASSERT_TRUE(made.ok()) << made.error();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder that others could enter is narrowed.
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(platform::ensure_runtime_dir().ok());
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link or a file in its place is refused.
  fs::remove(dir);
  fs::create_directory(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", dir);
  EXPECT_FALSE(platform::ensure_runtime_dir().ok());
  fs::remove(dir);
  {
    FILE* f = std::fopen(dir.c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(platform::ensure_runtime_dir().ok());
}
