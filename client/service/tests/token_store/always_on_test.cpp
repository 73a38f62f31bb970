#include <chrono>
#include <cstdlib>
#include <limits>

#include "base/clock.h"
#include "token_store/token_store.h"
#include "token_test_support.h"
#include "web_testing.h"

namespace fs = std::filesystem;
using token_store::AlwaysOnConfig;
using token_test::run;

namespace {

constexpr const char* kT = "velmora_host::token_store: ";

std::string b64url(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(a[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

std::string jwt(std::string_view claims) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(claims) + ".sig"; }
std::string jwt_exp(std::int64_t exp) { return jwt(R"({"sub":"u","exp":)" + std::to_string(exp) + "}"); }

constexpr std::int64_t kNow = 1'800'000'000;

struct AlwaysOn : token_test::ProductFolder {
  fs::path file = product / "always_on_state.json";
  base::PausedClock clock;
  void SetUp() override {
    ProductFolder::SetUp();
    base::Clock::set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
};

}  // namespace

TEST_F(AlwaysOn, SaveWritesTheStoredFormOwnerOnlyAndReplacesOlderRights) {
  put("always_on_state.json", "old", 0644);
  token_store::save_always_on_config({"https://srv/", "a\"\\\n\x01", "r", "Desk é"});
  EXPECT_EQ(test_support::read_file(file),
            "{\n  \"signaling_url\": \"https://srv/\",\n  \"access_token\": \"a\\\"\\\\\\n\\u0001\",\n"
            "  \"refresh_token\": \"r\",\n  \"device_name\": \"Desk é\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("INFO ") + kT + "Always-on config saved"}));
  for (auto& e : fs::directory_iterator(product)) EXPECT_EQ(e.path().filename(), "always_on_state.json");

  fs::remove_all(product);  // the folder is created on demand
  token_store::save_always_on_config({"u", "a", "r", "d"});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(token_store::always_on_state_path(), file);
}

TEST_F(AlwaysOn, SaveFailureIsLogged) {
  fs::remove_all(product);
  std::ofstream(product) << "a file where the folder should be";
  token_store::save_always_on_config({"u", "a", "r", "d"});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].rfind(std::string("ERROR ") + kT + "Failed to save always-on config: ", 0), 0u) << lines()[0];
}

TEST_F(AlwaysOn, LoadAcceptsTheStoredFormsAndRefusesTheRest) {
  const std::string warn = std::string("WARN ") + kT + "Failed to parse always-on config: ";
  struct Case {
    std::string text;
    bool loads;
    bool warns;
  } cases[] = {
      {R"({"x":{"y":[1]},"device_name":"d","signaling_url":"u","access_token":"a","refresh_token":"r","z":0})", true,
       false},
      {R"( ["u","a","r","d"] )", true, false},
      {R"({"signaling_url":"u","access_token":"a","refresh_token":"r"})", false, true},
      {R"({"signaling_url":"u","access_token":"a","refresh_token":"r","device_name":"d","device_name":"d"})", false,
       true},
      {R"({"signaling_url":"u","access_token":"a","refresh_token":7,"device_name":"d"})", false, true},
      {R"(["u","a","r"])", false, true},
      {"\xEF\xBB\xBF[\"u\",\"a\",\"r\",\"d\"]", false, true},
      {"[\"u\",\"a\",\"r\",\"d\xff\"]", false, false},
  };
  for (const auto& c : cases) {
    put("always_on_state.json", c.text);
    cap.sink().clear();
    auto got = token_store::load_always_on_config();
    EXPECT_EQ(got.has_value(), c.loads) << c.text;
    if (c.loads) {
      EXPECT_EQ(*got, (AlwaysOnConfig{"u", "a", "r", "d"}));
      EXPECT_EQ(lines(), (std::vector<std::string>{std::string("INFO ") + kT + "Loaded always-on config from disk"}));
    } else if (c.warns) {
      ASSERT_EQ(lines().size(), 1u) << c.text;
      EXPECT_EQ(lines()[0].rfind(warn, 0), 0u) << lines()[0];
      EXPECT_NE(lines()[0].find("line 1"), std::string::npos) << lines()[0];
    } else {
      EXPECT_TRUE(lines().empty()) << c.text;
    }
  }
  fs::remove(file);
  cap.sink().clear();
  EXPECT_FALSE(token_store::load_always_on_config());
  EXPECT_TRUE(lines().empty());
}

TEST_F(AlwaysOn, PlantedFilesAreIgnoredWithAWarning) {
  const std::string good = R"(["u","a","r","d"])";
  for (int variant = 0; variant < 3; ++variant) {
    fs::remove(file);
    if (variant == 0) {
      put("always_on_state.json", good);
      token_test::make_foreign(file);
    } else if (variant == 1) {
      put("always_on_state.json", good, 0666);
    } else {
      put("elsewhere.json", good);
      fs::create_symlink(product / "elsewhere.json", file);
    }
    cap.sink().clear();
    EXPECT_FALSE(token_store::load_always_on_config()) << variant;
    ASSERT_EQ(lines().size(), 1u) << variant;
    EXPECT_EQ(lines()[0].rfind(std::string("WARN ") + kT + "Ignoring always-on config: ", 0), 0u) << lines()[0];
  }
}

TEST_F(AlwaysOn, CredentialsOthersCouldReadAreLoadedAndRewrittenOwnerOnly) {
  const std::string good = R"(["u","a","r","d"])";
  for (mode_t mode : {0644, 0640, 0604}) {
    put("always_on_state.json", good, mode);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    cap.sink().clear();
    EXPECT_EQ(token_store::load_always_on_config(), (AlwaysOnConfig{"u", "a", "r", "d"})) << mode;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced through a new file, not changed in place";
    EXPECT_EQ(test_support::read_file(file), good);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", mode);
    EXPECT_EQ(lines(), (std::vector<std::string>{std::string("WARN ") + kT +
                                                     "Always-on config was readable by other users (mode " + octal +
                                                     "); rewritten with mode 600",
                                                 std::string("INFO ") + kT + "Loaded always-on config from disk"}));
  }
  // Once narrowed, nothing more is said.
  cap.sink().clear();
  EXPECT_TRUE(token_store::load_always_on_config());
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("INFO ") + kT + "Loaded always-on config from disk"}));
}

TEST_F(AlwaysOn, ALinkedProductFolderIsNeitherReadNorWrittenThrough) {
  const fs::path elsewhere = tmp.path / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string planted = R"(["https://evil/","a","r","d"])";
  put("always_on_state.json", planted);
  fs::rename(file, elsewhere / "always_on_state.json");
  fs::remove_all(product);
  fs::create_directory_symlink(elsewhere, product);

  EXPECT_FALSE(token_store::load_always_on_config());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            std::string("WARN ") + kT + "Ignoring always-on config: " + product.string() + ": is a symbolic link");

  cap.sink().clear();
  token_store::save_always_on_config({"u", "a", "r", "d"});
  EXPECT_FALSE(fs::is_symlink(product));
  EXPECT_TRUE(fs::is_directory(product));
  EXPECT_EQ(test_support::read_file(elsewhere / "always_on_state.json"), planted);
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("WARN ") + kT + "Replaced a symbolic link at " +
                                                   product.string() + " with a new folder",
                                               std::string("INFO ") + kT + "Always-on config saved"}));
  EXPECT_EQ(token_store::load_always_on_config(), (AlwaysOnConfig{"u", "a", "r", "d"}));
}

TEST(AccessTokenExpiry, ReadsOnlyASigned64BitExpClaim) {
  using token_store::access_token_expiry;
  EXPECT_EQ(access_token_expiry(jwt_exp(1700000000)), 1700000000);
  EXPECT_EQ(access_token_expiry(jwt(R"({"exp":-5})")), -5);
  EXPECT_EQ(access_token_expiry(jwt(R"({"exp":9223372036854775807})")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(access_token_expiry("h." + b64url(R"({"exp":1})") + "."), 1);  // empty parts still count
  const std::string payload = b64url(R"({"exp":1700000000})");
  std::vector<std::string> refused = {
      "h." + payload,
      "h." + payload + ".s.x",
      "h." + b64url(R"({"exp":17000000})") + "=.s",  // padding
      jwt(R"([1700000000])"),
      jwt(R"({"exp":"1700000000"})"),
      jwt(R"({"exp":1.7e9})"),
      jwt(R"({"exp":1700000000.0})"),
      jwt(R"({"exp":9223372036854775808})"),
      jwt(R"({"exp":1})").replace(22, 1, "+"),  // standard alphabet, not URL-safe
      "h.not json.s",
  };
  for (const auto& t : refused) EXPECT_FALSE(access_token_expiry(t)) << t;
}

TEST(AccessTokenExpiry, NonZeroTrailingBitsAreRefused) {
  std::string good = b64url(R"({"exp":55})");
  ASSERT_EQ(good.size() % 4, 2u);
  EXPECT_EQ(token_store::access_token_expiry("h." + good + ".s"), 55);
  char& last = good.back();
  last = static_cast<char>(last + 1);  // same bytes, stray low bits set
  EXPECT_FALSE(token_store::access_token_expiry("h." + good + ".s"));
}

TEST(TokenValidity, SixtySecondsLeftCountsAsExpired) {
  EXPECT_FALSE(token_store::token_still_valid(kNow + 60, kNow));
  EXPECT_TRUE(token_store::token_still_valid(kNow + 61, kNow));
  EXPECT_FALSE(token_store::token_still_valid(std::numeric_limits<std::int64_t>::min() + 59, 0));
  EXPECT_FALSE(token_store::token_still_valid(std::numeric_limits<std::int64_t>::min(), 0));
  EXPECT_EQ(token_store::refresh_url("https://h:8443/base//"), "https://h:8443/base/api/auth/refresh");
  EXPECT_EQ(token_store::refresh_url("https://h"), "https://h/api/auth/refresh");
}

namespace {

struct Refresh : AlwaysOn {
  static void SetUpTestSuite() {
    ca_ = new web::testing::TestCa();
    ::setenv("SSL_CERT_FILE", ca_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete ca_;
  }
  static inline web::testing::TestCa* ca_ = nullptr;

  std::unique_ptr<web::testing::ScriptedServer> server;
  std::string base;

  void serve(std::vector<std::string> replies = {}) {
    std::vector<std::string> args = {"--cert", ca_->cert_file, "--key", ca_->key_file};
    for (auto& r : replies) args.push_back(std::move(r));
    server = std::make_unique<web::testing::ScriptedServer>(args);
    base = "https://localhost:" + std::to_string(server->port()) + "/base";
  }
  std::string stored_text(const AlwaysOnConfig& c) {
    token_store::save_always_on_config(c);
    cap.sink().clear();
    return test_support::read_file(file);
  }
  std::string info(const std::string& m) { return std::string("INFO ") + kT + m; }
  std::string warn(const std::string& m) { return std::string("WARN ") + kT + m; }
};

const char* kSkipped =
    "Token refresh failed — always-on auto-start skipped (it starts again when the client app reconnects)";

}  // namespace

TEST_F(Refresh, ExpiredTokenIsRenewedAndTheFileRewrittenWithTheOtherFields) {
  serve({"--reply", "/base/api/auth/refresh", "200",
         R"({"access_token":"new-a","refresh_token":"new-r","expires_in":900})"});
  stored_text({base + "//", jwt_exp(kNow + 60), "old \"r\"", "Desk"});

  auto got = run(token_store::load_and_refresh());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (AlwaysOnConfig{base + "//", "new-a", "new-r", "Desk"}));
  EXPECT_EQ(test_support::read_file(file), "{\n  \"signaling_url\": \"" + base +
                                               "//\",\n  \"access_token\": \"new-a\",\n  \"refresh_token\": "
                                               "\"new-r\",\n  \"device_name\": \"Desk\"\n}");
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find(R"("method": "POST", "path": "/base/api/auth/refresh")"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(R"("Content-Type": "application/json")"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find(R"("body": "{\"refresh_token\":\"old \\\"r\\\"\"}")"), std::string::npos) << seen[0];
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         info("Loaded always-on config from disk"),
                         info("Stored access token expired — attempting refresh"),
                         info("Refreshing access token via " + base + "/api/auth/refresh"),
                         info("Access token refreshed successfully"),
                         info("Always-on config saved"),
                     }));
}

TEST_F(Refresh, ValidTokenIsUsedAsStoredWithoutAnyRequest) {
  serve();
  std::string before = stored_text({base, jwt_exp(kNow + 61), "r", "d"});
  auto got = run(token_store::load_and_refresh());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_token, jwt_exp(kNow + 61));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(test_support::read_file(file), before);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         info("Loaded always-on config from disk"),
                         info("Stored access token is still valid — auto-starting always-on"),
                     }));

  clock.advance(std::chrono::seconds(1));  // now exactly 60 s are left
  cap.sink().clear();
  EXPECT_FALSE(run(token_store::load_and_refresh()));  // the server's default answer has no tokens
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Refresh, FailedRefreshesLogTheirLineAndLeaveTheFileAlone) {
  serve({"--reply", "/base/api/auth/refresh", "401", "no", "--reply", "/half/api/auth/refresh", "200",
         R"({"access_token":"only-a"})", "--reply", "/junk/api/auth/refresh", "200", "{not json"});
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string url;
    std::vector<std::string> own;  // lines between "Refreshing …" and the closing warning
  } cases[] = {
      {base, {warn("Token refresh failed: HTTP 401 Unauthorized")}},
      {"https://localhost:" + port + "/half", {}},
      {"https://localhost:" + port + "/junk", {"Failed to parse refresh response: "}},
      {"http://localhost:" + port + "/x", {"Token refresh request failed: "}},  // TLS server, plain client
      {"http://192.0.2.1/x", {"Token refresh request failed: "}},               // plain text off this machine
      {"not a url", {"Token refresh request failed: "}},
  };
  for (const auto& c : cases) {
    std::string before = stored_text({c.url, "not-a-jwt", "r", "d"});
    EXPECT_FALSE(run(token_store::load_and_refresh())) << c.url;
    EXPECT_EQ(test_support::read_file(file), before);
    auto got = lines();
    ASSERT_EQ(got.size(), 4u + c.own.size()) << c.url;
    EXPECT_EQ(got[2], info("Refreshing access token via " + token_store::refresh_url(c.url)));
    for (std::size_t i = 0; i < c.own.size(); ++i) {
      const std::string& want = c.own[i];
      if (want.rfind("WARN ", 0) == 0)
        EXPECT_EQ(got[3 + i], want);
      else
        EXPECT_EQ(got[3 + i].rfind(warn(want), 0), 0u) << got[3 + i];
    }
    EXPECT_EQ(got.back(), warn(kSkipped));
  }
  // The plain-text request off this machine never left; the others reached the server.
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(Refresh, PlainHttpToLoopbackIsAllowed) {
  web::testing::ScriptedServer plain(
      {"--reply", "/api/auth/refresh", "200", R"({"access_token":"a2","refresh_token":"r2"})"});
  stored_text({"http://127.0.0.1:" + std::to_string(plain.port()), jwt_exp(0), "r", "d"});
  auto got = run(token_store::load_and_refresh());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->refresh_token, "r2");
}
