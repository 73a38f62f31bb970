// The user's file thread against the real kernel: run as root, acting as the existing
// unprivileged user "nobody"; and the user-dirs parser.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "base/error.h"
#include "platform/user_files.h"
#include "runtime/runtime.h"
#include "test_support/loop_fs.h"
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
  auto again = rt.block_on(thread.run([] { return identity_for_uid(0); },
                                      [&](const UserIdentity&) -> base::Result<int> {
                                        int f = ::open(secret.c_str(), O_RDONLY);
                                        if (f >= 0) ::close(f);
                                        return f >= 0 ? 0 : errno;
                                      }));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

// The thread's own line of /proc/thread-self/status, e.g. "CapEff".
std::string status_field(const std::string& key) {
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream v(line.substr(key.size() + 1));
      std::string word;
      v >> word;
      return word;
    }
  return "";
}

// While acting as the user the thread has no effective capability (as it has the user's fsuid),
// and root's come back after the job.
TEST(UserFileThread, NoCapabilityIsEffectiveWhileActingAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  runtime::Runtime rt({.worker_threads = 1});
  UserFileThread thread;
  struct Seen {
    std::string eff, prm, fsuid;
  };
  auto look = [](const UserIdentity&) -> base::Result<Seen> {
    std::ifstream in("/proc/thread-self/status");
    std::string line, fsuid;
    while (std::getline(in, line))
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream v(line.substr(4));
        std::string a, b, c;
        v >> a >> b >> c >> fsuid;
      }
    return Seen{status_field("CapEff"), status_field("CapPrm"), fsuid};
  };
  const std::string root_eff = status_field("CapEff");
  ASSERT_NE(root_eff, "0000000000000000");
  for (int round = 0; round < 2; ++round) {
    auto as_user = rt.block_on(thread.run(nobody, look));
    ASSERT_TRUE(as_user.ok()) << as_user.error();
    EXPECT_EQ(as_user->fsuid, "65534");
    EXPECT_EQ(as_user->eff, "0000000000000000");
    EXPECT_EQ(as_user->prm, root_eff) << "kept, to be taken back";
    // Root's come back after the job; a console user who is root keeps them.
    auto after = rt.block_on(thread.run([] { return identity_for_uid(0); }, look));
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->fsuid, "0");
    EXPECT_EQ(after->eff, root_eff);
  }
}

// The blocks a file system keeps for root stay root's: writing as the user ends at what the
// user may use, not at the last free block. On a 16 MiB ext4 with half of it kept for root.
TEST(UserFileThread, WritesStopAtTheUsersShareOfTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // CAP_SYS_RESOURCE is bit 24: without it (some containers) root has no reserve to leak either.
  if (!((std::stoull(status_field("CapEff"), nullptr, 16) >> 24) & 1))
    GTEST_SKIP() << "this process has no CAP_SYS_RESOURCE, so the test cannot tell";
  test_support::LoopFileSystem fs({.size_mib = 16, .reserved_percent = 50});
  if (!fs.error().empty()) GTEST_SKIP() << "no small file system to fill: " << fs.error();
  struct statvfs before {};
  ASSERT_EQ(::statvfs(fs.path().c_str(), &before), 0);
  const std::uint64_t users_share = std::uint64_t(before.f_bavail) * before.f_frsize;
  const std::uint64_t all_free = std::uint64_t(before.f_bfree) * before.f_frsize;
  ASSERT_GT(all_free, users_share + (4u << 20));

  runtime::Runtime rt({.worker_threads = 1});
  UserFileThread thread;
  const auto target = fs.path() / "fill";
  auto wrote = rt.block_on(thread.run(nobody, [&](const UserIdentity&) -> base::Result<std::uint64_t> {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return base::last_os_error("open");
    std::vector<char> chunk(64 * 1024, 'x');
    std::uint64_t total = 0;
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    int err = errno;
    ::fsync(fd);
    ::close(fd);
    if (err != ENOSPC) return base::os_error("write", err);
    return total;
  }));
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_LE(*wrote, users_share) << "wrote into the blocks kept for root (" << all_free << " free)";
  EXPECT_GT(*wrote, users_share / 2);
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
