#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

#include "base/error.h"

TEST(OsError, DisplaysLikeAnIoError) {
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error("open /x", EACCES).text, "open /x: Permission denied (os error 13)");
  errno = 0;
  ASSERT_LT(::open("/nonexistent/velmora", O_RDONLY), 0);
  base::Status s = base::last_os_error("open /nonexistent/velmora");
  EXPECT_EQ(s.error(), "open /nonexistent/velmora: No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(OsError, KeepsTheCodeAndItsKind) {
  struct Case {
    int code;
    base::ErrorKind kind;
  } cases[] = {{ENOENT, base::ErrorKind::not_found},
               {EACCES, base::ErrorKind::access_denied},
               {EPERM, base::ErrorKind::access_denied},
               {EEXIST, base::ErrorKind::os},
               {EAGAIN, base::ErrorKind::os}};
  for (auto c : cases) {
    base::Err e = base::os_error("call", c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.os_code, c.code);
  }
  errno = 0;
  ASSERT_LT(::open("/nonexistent/velmora", O_RDONLY), 0);
  base::Status s = base::last_os_error("open");
  EXPECT_EQ(s.kind(), base::ErrorKind::not_found);
  EXPECT_EQ(s.os_code(), ENOENT);
}
