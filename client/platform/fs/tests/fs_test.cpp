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
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

class FsTest : public testing::Test {
 protected:
  test_support::TempDir tmp{"velmora-fs-test"};
  fs::path dir = tmp.path;

  void put(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string get(const fs::path& p) { return test_support::read_file(p); }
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands files to other owners";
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
  // A second name for the file, by either name, is refused; the plain reader does not care.
  fs::create_hard_link(dir / "root_0600", dir / "other_name");
  for (const char* name : {"root_0600", "other_name"}) {
    EXPECT_THAT(platform::check_trusted_file(dir / name, service_uid).error(), HasSubstr("has other hard links"));
    EXPECT_THAT(platform::read_trusted_file(dir / name, service_uid).error(), HasSubstr("has other hard links"));
    EXPECT_EQ(platform::read_regular_file(dir / name).value_or("?"), "state");
  }
}

TEST_F(FsTest, TrustedReadReportsTheOpenedFilesMode) {
  put(dir / "cfg", "x", 0640);
  struct stat st {};
  ASSERT_EQ(platform::read_trusted_file(dir / "cfg", ::geteuid(), 100, &st).value_or("?"), "x");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FsTest, PrivateDirTable) {
  const auto outside = dir / "outside";
  fs::create_directory(outside);
  put(outside / "kept", "precious");
  enum Plant { nothing, own_dir_0777, link_to_dir, dangling_link, file, foreign_dir, no_parent };
  struct Case {
    const char* name;
    Plant plant;
    platform::DirLink on_link;
    const char* error;  // nullptr: a real folder of ours with mode 0750 afterwards
    platform::DirMade made;
  };
  using platform::DirLink;
  using platform::DirMade;
  const Case cases[] = {
      {"missing", nothing, DirLink::refuse, nullptr, DirMade::created},
      {"wide", own_dir_0777, DirLink::refuse, nullptr, DirMade::existing},
      {"link_refused", link_to_dir, DirLink::refuse, "is a symbolic link", {}},
      {"link_replaced", link_to_dir, DirLink::replace, nullptr, DirMade::replaced_link},
      {"dangling_replaced", dangling_link, DirLink::replace, nullptr, DirMade::replaced_link},
      {"file", file, DirLink::replace, "not a folder", {}},
      {"foreign", foreign_dir, DirLink::replace, "owned by uid 65534", {}},
      {"orphan", no_parent, DirLink::replace, "(os error 2)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.plant == no_parent ? dir / "no" / c.name : dir / c.name;
    switch (c.plant) {
      case nothing:
      case no_parent: break;
      case own_dir_0777:
        fs::create_directory(p);
        ::chmod(p.c_str(), 01777);
        break;
      case link_to_dir: fs::create_directory_symlink(outside, p); break;
      case dangling_link: fs::create_directory_symlink(dir / "nowhere", p); break;
      case file: put(p, "x"); break;
      case foreign_dir:
        if (::geteuid() != 0) continue;  // handing a folder to another owner needs root
        fs::create_directory(p);
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        break;
    }
    mode_t old_umask = ::umask(0);
    auto made = platform::ensure_private_dir(p, 0750, c.on_link);
    ::umask(old_umask);
    if (c.error == nullptr) {
      ASSERT_TRUE(made.ok()) << made.error();
      EXPECT_EQ(*made, c.made);
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Only bits beyond the mode are removed; the sticky bit stays.
      EXPECT_EQ(st.st_mode & 07777, c.plant == own_dir_0777 ? 01750u : 0750u);
      EXPECT_TRUE(platform::check_real_dir(p, ::geteuid()).ok());
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_THAT(made.error(), HasSubstr(c.error));
    }
    // Whatever a link pointed at is left as it was.
    EXPECT_EQ(get(outside / "kept"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link_refused"));
}

// A new folder has the mode asked for whatever the umask; `exact` also widens an existing one
// and sets the sticky bit, as a folder everyone leaves files in needs.
TEST_F(FsTest, PrivateDirModeUnderAStrictUmask) {
  using platform::DirLink;
  using platform::DirPerm;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  struct Case {
    const char* name;
    mode_t existing;  // 0: missing
    mode_t mode;
    DirPerm perm;
    mode_t want;
  };
  const Case cases[] = {
      {"new_at_most", 0, 0755, DirPerm::at_most, 0755},
      {"new_exact", 0, 01733, DirPerm::exact, 01733},
      {"narrow_exact", 0700, 01733, DirPerm::exact, 01733},
      {"wide_exact", 0777, 01733, DirPerm::exact, 01733},
      {"narrow_at_most", 0700, 0755, DirPerm::at_most, 0700},
      // Without `exact` a sticky bit in the mode asked for is dropped, never added.
      {"sticky_at_most", 0, 01733, DirPerm::at_most, 0733},
  };
  struct Umask {
    mode_t old = ::umask(077);
    ~Umask() { ::umask(old); }
  } strict;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir / c.name;
    if (c.existing != 0) {
      fs::create_directory(p);
      ASSERT_EQ(::chmod(p.c_str(), c.existing), 0);
    }
    auto made = platform::ensure_private_dir(p, c.mode, DirLink::refuse, c.perm);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, c.existing ? platform::DirMade::existing : platform::DirMade::created);
    EXPECT_EQ(mode_of(p), c.want);
  }
}

TEST_F(FsTest, RealDirCheckTable) {
  struct Case {
    const char* name;
    mode_t mode;        // 0: a link to a real folder; 1: a file
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"own_0755", 0755, nullptr},
      {"own_0700", 0700, nullptr},
      {"group_writable", 0775, "writable by group or others"},
      {"other_writable", 01777, "writable by group or others"},
      {"link", 0, "is a symbolic link"},
      {"file", 1, "not a folder"},
  };
  fs::create_directory(dir / "real");
  for (const auto& c : cases) {
    auto p = dir / c.name;
    if (c.mode == 0) {
      fs::create_directory_symlink(dir / "real", p);
    } else if (c.mode == 1) {
      put(p, "x");
    } else {
      fs::create_directory(p);
      ::chmod(p.c_str(), c.mode);
    }
    auto st = platform::check_real_dir(p, ::geteuid());
    if (c.error == nullptr)
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
    else
      EXPECT_THAT(st.error(), HasSubstr(c.error)) << c.name;
  }
  EXPECT_THAT(platform::check_real_dir(dir / "none", ::geteuid()).error(), HasSubstr("(os error 2)"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "own_0755").c_str(), 65534, 65534), 0);
    EXPECT_THAT(platform::check_real_dir(dir / "own_0755", 0).error(), HasSubstr("owned by uid 65534"));
    EXPECT_TRUE(platform::check_real_dir(dir / "own_0755", 65534).ok());
  }
}

TEST_F(FsTest, HardLinkedFilesAreTrustedOnlyOnceTheOtherNameIsGone) {
  auto original = dir / "update.failed";
  put(original, "root's own answer", 0644);
  auto planted = dir / "update.request";
  ASSERT_EQ(::link(original.c_str(), planted.c_str()), 0);
  const uid_t me = ::geteuid();
  for (const auto& p : {original, planted}) {
    EXPECT_THAT(platform::check_trusted_file(p, me).error(), HasSubstr("has other hard links"));
    EXPECT_THAT(platform::read_trusted_file(p, me).error(), HasSubstr("has other hard links"));
  }
  ASSERT_EQ(::unlink(original.c_str()), 0);
  EXPECT_TRUE(platform::check_trusted_file(planted, me).ok());
  EXPECT_EQ(platform::read_trusted_file(planted, me).value_or("?"), "root's own answer");
}
