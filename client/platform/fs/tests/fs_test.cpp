#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-fs-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir;
};

}  // namespace

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  auto target = dir / "always_on_state.json";
  mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  ASSERT_TRUE(platform::write_file_atomic(target, "{\"a\":1}").ok());
  ::umask(old_umask);
  EXPECT_EQ(get(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), 0600u);

  put(target, "old and longer content", 0644);
  ASSERT_TRUE(platform::write_file_atomic(target, "new", 0640).ok());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  ASSERT_TRUE(platform::write_file_atomic(target, "").ok());
  EXPECT_EQ(get(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"always_on_state.json"});
}

TEST_F(FsTest, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
  auto victim = dir / "victim";
  put(victim, "precious", 0644);
  auto target = dir / "device_identity";
  fs::create_symlink(victim, target);
  ASSERT_TRUE(platform::write_file_atomic(target, "id").ok());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(get(target), "id");
  EXPECT_EQ(get(victim), "precious");
}

TEST_F(FsTest, AtomicWriteNeverOpensThroughAPlantedTemporary) {
  auto victim = dir / "victim";
  put(victim, "precious", 0644);
  fs::create_symlink(victim, dir / ".cfg.tmp");
  auto st = platform::detail::write_file_atomic_via(dir / "cfg", "evil", 0600, ".cfg.tmp");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), HasSubstr("File exists (os error 17)"));
  EXPECT_EQ(get(victim), "precious");
  // The planted link is not ours to remove; no target appeared.
  EXPECT_TRUE(fs::is_symlink(dir / ".cfg.tmp"));
  EXPECT_FALSE(fs::exists(dir / "cfg"));
  // A dangling link is no different.
  fs::create_symlink(dir / "nowhere", dir / ".cfg2.tmp");
  EXPECT_FALSE(platform::detail::write_file_atomic_via(dir / "cfg2", "x", 0600, ".cfg2.tmp").ok());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(FsTest, AtomicWriteFailuresLeaveNoTemporaryAndKeepTheTarget) {
  auto target = dir / "cfg";
  put(target, "original");

  // The write itself fails (file size limit, as a full disk would).
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto st = platform::write_file_atomic(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), HasSubstr("(os error 27)"));  // EFBIG
  EXPECT_EQ(get(target), "original");
  EXPECT_EQ(names(), std::vector<std::string>{"cfg"});

  // The rename fails: a folder stands at the target.
  fs::create_directory(dir / "sub");
  put(dir / "sub" / "inner", "x");
  EXPECT_FALSE(platform::write_file_atomic(dir / "sub", "data").ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"cfg", "sub"}));

  // No folder, no name.
  EXPECT_THAT(platform::write_file_atomic(dir / "missing" / "cfg", "x").error(), HasSubstr("(os error 2)"));
  EXPECT_FALSE(platform::write_file_atomic(dir / "..", "x").ok());
}

TEST_F(FsTest, SafeReaderAcceptsOnlyRegularFiles) {
  auto file = dir / "marker";
  put(file, "content");
  EXPECT_EQ(platform::read_regular_file(file).value(), "content");
  EXPECT_EQ(platform::read_regular_file_if_exists(dir / "none").value(), std::nullopt);
  EXPECT_THAT(platform::read_regular_file(dir / "none").error(), HasSubstr("(os error 2)"));

  fs::create_symlink(file, dir / "link");
  EXPECT_THAT(platform::read_regular_file(dir / "link").error(), HasSubstr("is a symbolic link"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Refused at once, without waiting for a writer.
  EXPECT_THAT(platform::read_regular_file(dir / "fifo").error(), HasSubstr("not a regular file"));
  EXPECT_THAT(platform::read_regular_file_if_exists(dir / "fifo").error(), HasSubstr("not a regular file"));
  EXPECT_THAT(platform::read_regular_file("/dev/null").error(), HasSubstr("not a regular file"));
  EXPECT_THAT(platform::read_regular_file(dir).error(), HasSubstr("not a regular file"));
  EXPECT_THAT(platform::read_regular_file(file, 3).error(), HasSubstr("larger than 3 bytes"));
}

TEST_F(FsTest, TrustedFileTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other owners";
  const uid_t service_uid = 4242;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"root_0600", 0, 0600, nullptr},
      {"root_0644", 0, 0644, nullptr},
      {"service_0600", service_uid, 0600, nullptr},
      {"group_writable", 0, 0620, "writable by group or others"},
      {"other_writable", service_uid, 0602, "writable by group or others"},
      {"foreign_owner", 1234, 0600, "owned by uid 1234"},
  };
  for (const auto& c : cases) {
    auto p = dir / c.name;
    put(p, "state");
    ASSERT_EQ(::chown(p.c_str(), c.owner, static_cast<gid_t>(-1)), 0) << "tests run as root";
    ::chmod(p.c_str(), c.mode);
    auto check = platform::check_trusted_file(p, service_uid);
    auto read = platform::read_trusted_file(p, service_uid);
    if (c.error == nullptr) {
      EXPECT_TRUE(check.ok()) << c.name << ": " << check.error();
      EXPECT_EQ(read.value_or("?"), "state") << c.name;
    } else {
      EXPECT_THAT(check.error(), HasSubstr(c.error)) << c.name;
      EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.name;
    }
  }
  fs::create_symlink(dir / "root_0600", dir / "link");
  EXPECT_THAT(platform::check_trusted_file(dir / "link", service_uid).error(), HasSubstr("is a symbolic link"));
  EXPECT_THAT(platform::read_trusted_file(dir / "link", service_uid).error(), HasSubstr("is a symbolic link"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(platform::check_trusted_file(dir / "fifo", service_uid).error(), HasSubstr("not a regular file"));
  EXPECT_THAT(platform::check_trusted_file(dir / "none", service_uid).error(), HasSubstr("(os error 2)"));
}

TEST_F(FsTest, HardLinkedFilesAreRefusedWhenAsked) {
  using platform::HardLinks;
  auto original = dir / "update.failed";
  put(original, "root's own answer", 0644);
  auto planted = dir / "update.request";
  ASSERT_EQ(::link(original.c_str(), planted.c_str()), 0);
  const uid_t me = ::geteuid();
  // Either name of a file with two names is refused, and only when asked.
  for (const auto& p : {original, planted}) {
    EXPECT_TRUE(platform::check_trusted_file(p, me).ok());
    EXPECT_EQ(platform::read_trusted_file(p, me).value_or("?"), "root's own answer");
    EXPECT_THAT(platform::check_trusted_file(p, me, HardLinks::refused).error(), HasSubstr("has 2 hard links"));
    EXPECT_THAT(platform::read_trusted_file(p, me, 4096, HardLinks::refused).error(), HasSubstr("has 2 hard links"));
  }
  ASSERT_EQ(::unlink(original.c_str()), 0);
  EXPECT_TRUE(platform::check_trusted_file(planted, me, HardLinks::refused).ok());
  EXPECT_EQ(platform::read_trusted_file(planted, me, 4096, HardLinks::refused).value_or("?"), "root's own answer");
}
