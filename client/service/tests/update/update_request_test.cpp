#include "update/update_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "logging/setup.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'123;
const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string request(std::int64_t ts, const std::string& nonce = kNonce, const char* eol = "\n") {
  return std::string("official-update-v3") + eol + std::to_string(ts) + eol + nonce;
}

constexpr uid_t kSessionUser = 65534;

struct HandOff : ::testing::Test {
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  fs::path product = tmp.path / "VelmoraRemote";
  fs::path requests = product / "requests";
  base::PausedClock clock;
  std::vector<std::pair<fs::path, fs::path>> started;
  update::UpdateStarter starter = [this](fs::path p, fs::path m) { started.emplace_back(p, m); };
  std::optional<uid_t> session_user = kSessionUser;
  update::SessionUid session_uid = [this] { return session_user; };

  void SetUp() override {
    ASSERT_TRUE(update::prepare_requests_folder(requests));
    base::Clock::set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    update::UPDATE_IN_PROGRESS = false;
    update::LAST_UPDATE_ACCEPTED.reset();
  }
  void TearDown() override {
    update::UPDATE_IN_PROGRESS = false;
    update::LAST_UPDATE_ACCEPTED.reset();
  }
  void put(const std::string& text) { std::ofstream(requests / "update.request", std::ios::binary) << text; }
  void apply() { update::apply_update_request(starter, session_uid); }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::system_now().time_since_epoch()).count();
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(UpdateRequest, AcceptedFormsAndTheAnswerTexts) {
  using update::check_update_request;
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  for (const std::string& ok : {request(kNow), request(kNow, kNonce, "\r\n"), request(kNow) + "\n",
                                request(kNow) + "\r\n", request(kNow - 120000), request(kNow + 60000),
                                "official-update-v3\n+" + std::to_string(kNow) + "\n" + kNonce}) {
    auto r = check_update_request(ok, kNow);
    ASSERT_TRUE(r) << ok << ": " << r.error();
    EXPECT_EQ(*r, kNonce);
  }
  EXPECT_EQ(*check_update_request(request(kNow, upper), kNow), kNonce);
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invalid local update request version"},
      {"official-update-v2\n1\n" + kNonce, "invalid local update request version"},
      {"official-update-v3", "missing update request timestamp"},
      {"official-update-v3\n", "missing update request timestamp"},
      {"official-update-v3\n-5\n" + kNonce, "invalid update request timestamp"},
      {"official-update-v3\n+\n" + kNonce, "invalid update request timestamp"},
      {"official-update-v3\n\n" + kNonce, "invalid update request timestamp"},
      {"official-update-v3\n" + std::string(40, '9') + "\n" + kNonce, "invalid update request timestamp"},
      {"official-update-v3\n" + std::to_string(kNow), "missing update request nonce"},
      {request(kNow, kNonce.substr(1)), "invalid update request nonce"},
      {request(kNow, kNonce.substr(1) + "g"), "invalid update request nonce"},
      {request(kNow) + "\n\n", "invalid update request nonce"},
      {request(kNow) + "\nmore", "invalid update request nonce"},
      {request(kNow - 120001), "stale local update request"},
      {request(kNow + 120001), "stale local update request"},
  };
  for (const auto& c : cases) {
    auto r = check_update_request(c.text, kNow);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_EQ(check_update_request(request(0), -1).error(), "system clock is before the Unix epoch");
}

TEST_F(HandOff, AcceptanceAnswersStartsOnceAndHoldsLaterRequests) {
  std::ofstream(requests / "update.failed") << "old";
  put(request(kNow, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"));
  apply();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, product);
  EXPECT_EQ(started[0].second, requests);
  EXPECT_TRUE(update::UPDATE_IN_PROGRESS);
  EXPECT_FALSE(fs::exists(requests / "update.request"));
  EXPECT_FALSE(fs::exists(requests / "update.failed"));
  EXPECT_EQ(test_support::read_file(requests / "update.accepted"), "official-update-v3\n" + kNonce);
  EXPECT_EQ(test_support::read_file(product / "app.relaunch"), "update-button-v2");

  put(request(kNow));  // while the update runs a new request waits untouched
  apply();
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(fs::exists(requests / "update.request"));

  update::UPDATE_IN_PROGRESS = false;  // the update thread ended
  clock.advance(std::chrono::minutes(3));
  apply();
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(fs::exists(requests / "update.request"));
  EXPECT_EQ(test_support::read_file(requests / "update.failed"), "stale local update request");
  EXPECT_FALSE(update::UPDATE_IN_PROGRESS);
}

TEST_F(HandOff, UnreadableOrIrregularRequestsAreNeverAnswered) {
  put("official-update-v3\n\xff\n");
  apply();
  EXPECT_TRUE(fs::exists(requests / "update.request"));
  EXPECT_FALSE(fs::exists(requests / "update.failed"));

  // A link planted in the folder anyone may write is not a request: it is removed unread, and
  // answers are written without following a link at their own names.
  fs::remove(requests / "update.request");
  std::ofstream(tmp.path / "target") << request(kNow);
  fs::create_symlink(tmp.path / "target", requests / "update.request");
  apply();
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(requests / "update.request")));
  EXPECT_EQ(test_support::read_file(tmp.path / "target"), request(kNow));
  EXPECT_FALSE(fs::exists(requests / "update.failed"));

  std::ofstream(tmp.path / "victim") << "keep";
  fs::create_symlink(tmp.path / "victim", requests / "update.failed");
  put("garbage");
  apply();
  EXPECT_EQ(test_support::read_file(tmp.path / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(requests / "update.failed"));
  EXPECT_EQ(test_support::read_file(requests / "update.failed"), "invalid local update request version");
}

// Only the console session's user (or root) may ask; the file must be theirs alone.
TEST_F(HandOff, RequestsOfOthersOrWithSecondNamesAreRemovedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands files to other owners";
  const auto req = requests / "update.request";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<uid_t> session;
    bool accepted;
    std::string why;  // part of the WARN when refused
  } cases[] = {
      {"the session user's",
       [&] {
         put(request(kNow));
         ::chown(req.c_str(), kSessionUser, kSessionUser);
       },
       kSessionUser, true, ""},
      {"root's", [&] { put(request(kNow)); }, kSessionUser, true, ""},
      {"another user's",
       [&] {
         put(request(kNow));
         ::chown(req.c_str(), 12345, 12345);
       },
       kSessionUser, false, "owned by uid 12345"},
      {"a user's with nobody logged on",
       [&] {
         put(request(kNow));
         ::chown(req.c_str(), kSessionUser, kSessionUser);
       },
       std::nullopt, false, "owned by uid 65534"},
      {"group-writable",
       [&] {
         put(request(kNow));
         ::chmod(req.c_str(), 0664);
       },
       kSessionUser, false, "writable by group or others"},
      {"a hard link to a file of root's",
       [&] {
         std::ofstream(tmp.path / "root-file") << request(kNow);
         ASSERT_EQ(::link((tmp.path / "root-file").c_str(), req.c_str()), 0);
       },
       kSessionUser, false, "has other hard links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(req.c_str(), 0600), 0); }, kSessionUser, false, "not a regular file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    started.clear();
    update::UPDATE_IN_PROGRESS = false;
    update::LAST_UPDATE_ACCEPTED.reset();
    fs::remove(requests / "update.accepted");
    fs::remove(requests / "update.failed");
    session_user = c.session;
    c.make();
    logging::ScopedCapture cap("info");
    apply();
    EXPECT_FALSE(fs::exists(fs::symlink_status(req)));
    EXPECT_EQ(started.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(fs::exists(requests / "update.accepted"), c.accepted);
    EXPECT_FALSE(fs::exists(requests / "update.failed"));  // nothing to mistake for an answer
    auto lines = cap.short_lines();
    if (c.accepted) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("WARN velmora_host: Removed untrusted update request: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    }
  }
  EXPECT_EQ(test_support::read_file(tmp.path / "root-file"), request(kNow));  // only the link went
}

TEST_F(HandOff, ASecondRequestWithinAMinuteIsRefused) {
  put(request(now_ms()));
  apply();
  ASSERT_EQ(started.size(), 1u);
  update::UPDATE_IN_PROGRESS = false;  // the update failed at once

  clock.advance(std::chrono::seconds(59));
  put(request(now_ms()));
  apply();
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(fs::exists(requests / "update.request"));
  EXPECT_EQ(test_support::read_file(requests / "update.failed"), update::kTooSoonAnswer);
  EXPECT_FALSE(update::UPDATE_IN_PROGRESS);

  // A refused request does not move the mark: a minute after the accepted one counts again.
  clock.advance(std::chrono::seconds(1));
  put(request(now_ms()));
  apply();
  EXPECT_EQ(started.size(), 2u);
  EXPECT_FALSE(fs::exists(requests / "update.failed"));
}

TEST_F(HandOff, TheFolderIsMendedBeforeARequestIsBelieved) {
  // Without the sticky bit anyone could rename another's file to the request's name.
  ASSERT_EQ(::chmod(requests.c_str(), 0777), 0);
  put(request(kNow));
  apply();
  EXPECT_EQ(mode_of(requests), 01733u);
  EXPECT_EQ(started.size(), 1u);

  // A link in the folder's place leads elsewhere: replaced by a folder of ours, nothing read.
  update::UPDATE_IN_PROGRESS = false;
  update::LAST_UPDATE_ACCEPTED.reset();
  fs::remove_all(requests);
  fs::create_directory(tmp.path / "elsewhere");
  std::ofstream(tmp.path / "elsewhere" / "update.request") << request(kNow);
  fs::create_directory_symlink(tmp.path / "elsewhere", requests);
  apply();
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(fs::is_symlink(requests));
  EXPECT_EQ(mode_of(requests), 01733u);
  EXPECT_TRUE(fs::exists(tmp.path / "elsewhere" / "update.request"));
}

TEST_F(HandOff, PreparingTheFolderCreatesRepairsOrRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: hands folders to other owners";
  const fs::path target = tmp.path / "target";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool keeps_content;
    const char* refused = nullptr;  // part of the error; what stands at the name is left as it was
  } cases[] = {
      {"missing with its parent", [&] { fs::remove_all(product); }, false},
      {"a link in its place",
       [&] {
         fs::create_directory(target);
         fs::create_directory_symlink(target, requests);
       },
       false},
      {"a link in the product folder's place",
       [&] {
         fs::remove_all(product);
         fs::create_directories(target / "requests");
         fs::create_directory_symlink(target, product);
       },
       false},
      {"our own open folder",
       [&] {
         fs::create_directory(requests);
         std::ofstream(requests / "kept") << "x";
         ::chmod(requests.c_str(), 0777);
       },
       true},
      {"our own folder",
       [&] {
         fs::create_directory(requests);
         std::ofstream(requests / "kept") << "x";
       },
       true},
      {"a file in its place", [&] { std::ofstream(requests) << "x"; }, false, "not a folder"},
      {"another account's open folder",
       [&] {
         fs::create_directory(requests);
         std::ofstream(requests / "kept") << "x";
         ::chown(requests.c_str(), 65534, 65534);
         ::chmod(requests.c_str(), 0777);
       },
       true, "owned by uid 65534"},
      {"another account's product folder",
       [&] {
         ::chown(product.c_str(), 65534, 65534);
         fs::create_directory(requests);
         std::ofstream(requests / "kept") << "x";
         ::chmod(requests.c_str(), 0777);
       },
       true, "owned by uid 65534"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (fs::is_symlink(product)) fs::remove(product);  // left by an earlier case
    fs::remove_all(requests);
    fs::remove_all(target);
    fs::create_directories(product);
    ::chown(product.c_str(), 0, 0);
    c.arrange();
    struct stat before {};
    const bool was_there = ::lstat(requests.c_str(), &before) == 0;
    auto st = update::prepare_requests_folder(requests);
    struct stat s {};
    ASSERT_EQ(::lstat(requests.c_str(), &s), 0);
    if (c.refused) {
      ASSERT_TRUE(was_there);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find(c.refused), std::string::npos) << st.error();
      EXPECT_EQ(s.st_ino, before.st_ino);
      EXPECT_EQ(s.st_uid, before.st_uid);
      EXPECT_EQ(s.st_mode, before.st_mode);
    } else {
      ASSERT_TRUE(st) << st.error();
      EXPECT_FALSE(fs::is_symlink(product));
      EXPECT_TRUE(S_ISDIR(s.st_mode));
      EXPECT_EQ(s.st_uid, 0u);
      EXPECT_EQ(s.st_gid, 0u);
      EXPECT_EQ(s.st_mode & 07777, 01733u);
    }
    EXPECT_EQ(fs::exists(requests / "kept"), c.keeps_content);
    // Whatever a link pointed at is left as it was.
    if (fs::exists(target)) {
      std::vector<fs::path> inside;
      for (auto& e : fs::recursive_directory_iterator(target)) inside.push_back(e.path());
      EXPECT_TRUE(inside.empty() || inside == std::vector<fs::path>{target / "requests"});
    }
  }
}
