#include "update/update_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/clock.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'123;
const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string request(std::int64_t ts, const std::string& nonce = kNonce, const char* eol = "\n") {
  return std::string("official-update-v3") + eol + std::to_string(ts) + eol + nonce;
}

struct HandOff : ::testing::Test {
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  fs::path product = tmp.path / "VelmoraRemote";
  fs::path logs = product / "logs";
  base::PausedClock clock;
  std::vector<std::pair<fs::path, fs::path>> started;
  main_host::UpdateStarter starter = [this](fs::path p, fs::path m) { started.emplace_back(p, m); };

  void SetUp() override {
    fs::create_directories(logs);
    base::Clock::set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    main_host::UPDATE_IN_PROGRESS = false;
  }
  void TearDown() override { main_host::UPDATE_IN_PROGRESS = false; }
  void put(const std::string& text) { std::ofstream(logs / "update.request", std::ios::binary) << text; }
};

}  // namespace

TEST(UpdateRequest, AcceptedFormsAndTheAnswerTexts) {
  using main_host::check_update_request;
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
  std::ofstream(logs / "update.failed") << "old";
  put(request(kNow, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"));
  main_host::apply_update_request(starter);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, product);
  EXPECT_EQ(started[0].second, logs);
  EXPECT_TRUE(main_host::UPDATE_IN_PROGRESS);
  EXPECT_FALSE(fs::exists(logs / "update.request"));
  EXPECT_FALSE(fs::exists(logs / "update.failed"));
  EXPECT_EQ(test_support::read_file(logs / "update.accepted"), "official-update-v3\n" + kNonce);
  EXPECT_EQ(test_support::read_file(product / "app.relaunch"), "update-button-v2");

  put(request(kNow));  // while the update runs a new request waits untouched
  main_host::apply_update_request(starter);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(fs::exists(logs / "update.request"));

  main_host::UPDATE_IN_PROGRESS = false;  // the update thread ended
  clock.advance(std::chrono::minutes(3));
  main_host::apply_update_request(starter);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(fs::exists(logs / "update.request"));
  EXPECT_EQ(test_support::read_file(logs / "update.failed"), "stale local update request");
  EXPECT_FALSE(main_host::UPDATE_IN_PROGRESS);
}

TEST_F(HandOff, UnreadableOrIrregularRequestsAreNeverAnswered) {
  put("official-update-v3\n\xff\n");
  main_host::apply_update_request(starter);
  EXPECT_TRUE(fs::exists(logs / "update.request"));
  EXPECT_FALSE(fs::exists(logs / "update.failed"));

  // A link planted in the user-writable folder is not a request, and answers are written
  // without following a link at their own names.
  fs::remove(logs / "update.request");
  std::ofstream(tmp.path / "target") << request(kNow);
  fs::create_symlink(tmp.path / "target", logs / "update.request");
  main_host::apply_update_request(starter);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(fs::is_symlink(logs / "update.request"));

  fs::remove(logs / "update.request");
  std::ofstream(tmp.path / "victim") << "keep";
  fs::create_symlink(tmp.path / "victim", logs / "update.failed");
  put("garbage");
  main_host::apply_update_request(starter);
  EXPECT_EQ(test_support::read_file(tmp.path / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(logs / "update.failed"));
  EXPECT_EQ(test_support::read_file(logs / "update.failed"), "invalid local update request version");
}
