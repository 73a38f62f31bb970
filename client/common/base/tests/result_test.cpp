#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.h"

namespace {

base::Result<int> opened(int code) {
  if (code != 0) return base::os_error("open /etc/velmora", code);
  return 3;
}

base::Result<std::string> through_try(int code) {
  VR_TRY(int fd, opened(code));
  return std::to_string(fd);
}

base::Status through_try_status(int code) {
  VR_TRY_STATUS(opened(code));
  return base::ok();
}

TEST(Result, PassingAnErrorOnKeepsItsTextKindAndCode) {
  auto r = through_try(ENOENT);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open /etc/velmora: No such file or directory (os error 2)");
  EXPECT_EQ(r.kind(), base::ErrorKind::not_found);
  EXPECT_EQ(r.os_code(), ENOENT);

  auto s = through_try_status(EACCES);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.kind(), base::ErrorKind::access_denied);
  EXPECT_EQ(s.os_code(), EACCES);

  EXPECT_EQ(through_try(0).value(), "3");
  EXPECT_TRUE(through_try_status(0).ok());
}

TEST(Result, PlainTextErrorsAndEmptyOutcomes) {
  base::Result<int> r = base::Err("no encoder");
  EXPECT_EQ(r.error(), "no encoder");
  EXPECT_EQ(r.kind(), base::ErrorKind::other);
  EXPECT_EQ(r.os_code(), 0);
  base::Result<int> timed = base::Err(base::ErrorKind::timed_out, std::string("deadline has elapsed"));
  EXPECT_EQ(timed.kind(), base::ErrorKind::timed_out);
  EXPECT_EQ(timed.value_or(7), 7);

  // A default result is an error; a default status is ok, with an empty text for callers that log it.
  base::Result<int> none;
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no result");
  base::Status fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.error(), "");
  EXPECT_EQ(fine.kind(), base::ErrorKind::other);
}

// A result whose error is not an Err joins the common shape through its to_err.
struct Located {
  std::string text;
  int line = 0;
};
base::Err to_err(const Located& e) { return base::Err(e.text + " at line " + std::to_string(e.line)); }

TEST(Result, OtherErrorTypesShowThemselvesAndConvert) {
  base::Result<int, Located> bad = Located{"unexpected end", 4};
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().line, 4);
  auto common = std::move(bad).into_result();
  EXPECT_EQ(common.error(), "unexpected end at line 4");
  EXPECT_EQ(common.kind(), base::ErrorKind::other);
  base::Result<int, Located> good = 5;
  EXPECT_EQ(std::move(good).into_result().value(), 5);
}

}  // namespace
