#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/unique_fd.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(UniqueFd, ClosesOnEveryWayOut) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::UniqueFd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));  // scope end

  base::UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int first = a.get();
  base::UniqueFd b(std::move(a));  // move: one owner
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);
  base::UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int second = c.get();
  c = std::move(b);  // assignment closes what c held
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(c.get(), first);
  c = std::move(c);  // self-assignment keeps it
  EXPECT_TRUE(is_open(first));

  const int third = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  c.reset(third);  // reset closes the old one
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(c.close(), 0);
  EXPECT_FALSE(is_open(third));
  EXPECT_FALSE(c);
  EXPECT_EQ(c.close(), 0);  // nothing held: nothing to report

  base::UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int kept = d.release();  // release gives it up without closing
  EXPECT_FALSE(d);
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
  base::UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
}
