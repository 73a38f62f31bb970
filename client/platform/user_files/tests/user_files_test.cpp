// The user's file thread against the real kernel: run as root, acting as the existing
// unprivileged user "nobody"; and the user-dirs parser.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/error.h"
#include "platform/user_files.h"
#include "runtime/runtime.h"
#include "test_support/temp_dir.h"

namespace platform {
namespace {

base::Result<UserIdentity> nobody() { return identity_for_uid(65534); }

struct Probe {
  int open_errno = 0;
  uid_t created_owner = 0;
};

TEST(UserFileThread, ActsWithTheUsersRightsOnlyOnItsThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(nobody().ok());
  test_support::TempDir dir;
  ::chmod(dir.path.c_str(), 0777);
  const auto secret = dir.path / "root-only";
  std::ofstream(secret) << "x";
  ::chmod(secret.c_str(), 0600);

  runtime::Runtime rt({.worker_threads = 2});
  UserFileThread thread;
  auto r = rt.block_on(thread.run(nobody, [&](const UserIdentity& who) -> base::Result<Probe> {
    Probe p;
    int fd = ::open(secret.c_str(), O_RDONLY);
    p.open_errno = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    const auto made = dir.path / "made";
    fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return base::last_os_error("open");
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    p.created_owner = st.st_uid;
    EXPECT_EQ(who.uid, 65534u);
    return p;
  }));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->open_errno, EACCES);
  EXPECT_EQ(r->created_owner, 65534u);

  // Root's rights come back on the thread after the job, and never left the other threads.
  int fd = ::open(secret.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  auto again = rt.block_on(thread.run([] { return identity_for_uid(0); }, [&](const UserIdentity&) -> base::Result<int> {
    int f = ::open(secret.c_str(), O_RDONLY);
    if (f >= 0) ::close(f);
    return f >= 0 ? 0 : errno;
  }));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

TEST(UserFileThread, AFailedResolveRunsNothing) {
  runtime::Runtime rt({.worker_threads = 1});
  UserFileThread thread;
  bool ran = false;
  auto r = rt.block_on(thread.run([] { return base::Result<UserIdentity>(base::Err("no console user")); },
                                  [&](const UserIdentity&) -> base::Result<int> {
                                    ran = true;
                                    return 1;
                                  }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no console user");
  EXPECT_FALSE(ran);
}

TEST(UserDirs, DesktopLine) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
      {"# c\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/../other\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"relative\"", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/Desktop", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/My\\\"Desk\"", "/home/u/My\"Desk"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_user_dirs(c.text, home);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->string(), *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(UserDirs, FallsBackToHomeDesktop) {
  test_support::TempDir home;
  UserIdentity who;
  who.uid = ::geteuid();
  who.home = home.path;
  EXPECT_EQ(xdg_desktop_dir(who), home.path / "Desktop");
  std::filesystem::create_directories(home.path / ".config");
  std::ofstream(home.path / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  EXPECT_EQ(xdg_desktop_dir(who), home.path / "Bureau");
}

}  // namespace
}  // namespace platform
