// The diagnostic log upload: which files go and how much of them, the document's shape, and the
// post to a local TLS server with its outcomes and refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "logging/setup.h"
#include "messages/json.h"
#include "runtime/runtime.h"
#include "log_upload/log_upload.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "web_testing.h"

namespace {

using log_upload::build_log_upload_document;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& data, int age_s) {
  std::ofstream(p, std::ios::binary) << data;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1'700'000'000 - age_s;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::string day(int i) { return fmt::format("velmora-host.log.2026-01-{:02}", i); }

// The uploaded names and contents, in document order.
std::vector<std::pair<std::string, std::string>> files_of(const std::string& doc) {
  auto v = messages::parse_json_value(doc);
  EXPECT_TRUE(v.ok()) << doc.substr(0, 200);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : v->find("files")->as_array())
    out.emplace_back(f.find("name")->as_string(), f.find("content")->as_string());
  return out;
}

TEST(LogUploadDocument, CompactInKeyOrderAndEmptyWhenNoLogs) {
  test_support::TempDir dir;
  auto doc = build_log_upload_document("r-1", dir.path, "desk");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc, R"({"request_id":"r-1","device_name":"desk","files":[]})");
  write(dir.path / "velmora-input.log", "a\"b\n", 5);
  EXPECT_EQ(*build_log_upload_document("r-1", dir.path, "desk"),
            R"({"request_id":"r-1","device_name":"desk","files":[{"name":"velmora-input.log","content":"a\"b\n"}]})");
}

TEST(LogUploadDocument, TwentyNewestOfTwentyFiveNewestFirst) {
  test_support::TempDir dir;
  for (int i = 1; i <= 25; ++i) write(dir.path / day(i), std::to_string(i), 100 - i);  // day 25 is newest
  auto files = files_of(*build_log_upload_document("r", dir.path, "d"));
  ASSERT_EQ(files.size(), 20u);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(files[k].first, day(25 - k));
}

TEST(LogUploadDocument, TailOfALargeFileCutAtAByteWithReplacementCharacters) {
  test_support::TempDir dir;
  // "x", then "é" (2 bytes each), then "x": 3 MiB in all, so the 2 MiB cut lands on the second
  // byte of a character.
  std::string data = "x";
  while (data.size() < 3 * 1024 * 1024 - 1) data += "\xc3\xa9";
  data += "x";
  ASSERT_EQ(data.size(), 3u * 1024 * 1024);
  write(dir.path / "velmora-host.log", data, 1);
  auto files = files_of(*build_log_upload_document("r", dir.path, "d"));
  ASSERT_EQ(files.size(), 1u);
  const std::string& content = files[0].second;
  EXPECT_EQ(content.substr(0, 3), "\xEF\xBF\xBD") << "the stray continuation byte";
  EXPECT_EQ(content.size(), 2'097'152u + 2) << "one byte became a 3-byte replacement";
  EXPECT_TRUE(content.substr(3) == data.substr(data.size() - 2'097'151)) << "the rest unchanged";
  EXPECT_EQ(log_upload::lossy_utf8("a\xff\xc3(b"), "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
}

TEST(LogUploadDocument, SixMebibyteBudgetStopsTheWalkEvenForASmallerFileLater) {
  test_support::TempDir dir;
  const std::string big(2'500'000, 'a');
  for (int i = 1; i <= 4; ++i) write(dir.path / day(i), big, 10 - i);
  write(dir.path / "velmora-capture.log", "small", 100);  // oldest
  auto files = files_of(*build_log_upload_document("r", dir.path, "d"));
  ASSERT_EQ(files.size(), 3u);
  for (auto& f : files) EXPECT_EQ(f.second.size(), 2'097'152u);
  EXPECT_EQ(files[0].first, day(4));
}

TEST(LogUploadDocument, OnlyRegularProductLogsWithoutFollowingLinks) {
  test_support::TempDir dir;
  write(dir.path / "secret.txt", "not a log", 1);
  write(dir.path / "velmora-host.log.bak", "not ours either", 1);
  fs::create_directory(dir.path / "velmora-capture.log");
  write(dir.path / "outside", "root's secret", 1);
  fs::create_symlink(dir.path / "outside", dir.path / "velmora-host-svc.log");
  write(dir.path / "velmora-host.log", "ours", 2);
  auto files = files_of(*build_log_upload_document("r", dir.path, "d"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"velmora-host.log", "ours"}));
}

TEST(LogUploadUrl, OnlyHttpsOnTheConfiguredOrigin) {
  struct Case {
    const char* url;
    const char* server;
    bool ok;
  } cases[] = {
      {"https://relay.example/api/logs?x=1", "wss://relay.example", true},
      {"https://relay.example:443/up", "https://relay.example/", true},
      {"http://relay.example/up", "wss://relay.example", false},
      {"https://evil.example/up", "wss://relay.example", false},
      {"https://relay.example:8443/up", "wss://relay.example", false},
      {"http://127.0.0.1:9000/up", "ws://127.0.0.1:9000", true},
      {"http://127.0.0.1:9000/up", "wss://127.0.0.1:9000", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(log_upload::check_log_upload_url(c.url, c.server).ok(), c.ok) << c.url << " " << c.server;
}

class LogUploadPost : public ::testing::Test {
 protected:
  void SetUp() override { write(dir.path / "velmora-host.log", "hello log\n", 1); }
  void upload(const std::string& url, const std::string& token = "tok") {
    rt.block_on(log_upload::upload_diagnostic_logs_from(dir.path, "req-7", url, token, base_url()));
  }
  std::string base_url() { return "https://127.0.0.1:" + std::to_string(server.port()); }

  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  test_support::TempDir dir;
  web::testing::TestCa ca;
  test_support::ScopedEnv trust{"SSL_CERT_FILE", ca.ca_file};
  test_support::ScopedEnv name{"COMPUTERNAME", "desk-7"};
  web::testing::ScriptedServer server{{"--cert", ca.cert_file, "--key", ca.key_file}};
};

TEST_F(LogUploadPost, PostsTheDocumentWithTheBearerToken) {
  upload(base_url() + "/api/logs");
  EXPECT_EQ(capture.short_lines().back(), "INFO velmora_host::streaming: Diagnostic logs uploaded successfully: req-7");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto r = messages::parse_json_value(reqs[0]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->find("method")->as_string(), "POST");
  EXPECT_EQ(r->find("path")->as_string(), "/api/logs");
  EXPECT_EQ(
      r->find("body")->as_string(),
      R"({"request_id":"req-7","device_name":"desk-7","files":[{"name":"velmora-host.log","content":"hello log\n"}]})");
  EXPECT_NE(reqs[0].find("Bearer tok"), std::string::npos);
  for (auto& l : capture.lines()) EXPECT_EQ(l.find("tok\""), std::string::npos) << "the token is never logged";
}

TEST_F(LogUploadPost, OutcomesAndRefusals) {
  struct Case {
    std::string url;
    std::string line;
    bool reaches_server;
  } cases[] = {
      {base_url() + "/status/401", "ERROR velmora_host::streaming: Diagnostic log upload rejected: 401 Unauthorized",
       true},
      {"not a url", "ERROR velmora_host::streaming: Diagnostic log upload failed: ", false},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/up",
       "ERROR velmora_host::streaming: Diagnostic log upload refused: the upload URL must use https", false},
      {"https://localhost:" + std::to_string(server.port()) + "/up",
       "ERROR velmora_host::streaming: Diagnostic log upload refused: the upload URL is not on the configured server",
       false},
  };
  for (auto& c : cases) {
    auto before = server.requests().size();
    upload(c.url);
    EXPECT_EQ(capture.short_lines().back().rfind(c.line, 0), 0u) << capture.short_lines().back();
    EXPECT_EQ(server.requests().size() - before, c.reaches_server ? 1u : 0u) << c.url;
  }
  upload(base_url() + "/up", "bad\ntoken");
  EXPECT_EQ(capture.short_lines().back(),
            "ERROR velmora_host::streaming: Diagnostic log upload failed: the upload token cannot form a header value");
}

TEST_F(LogUploadPost, MissingFolderIsLoggedAndNothingIsSent) {
  rt.block_on(log_upload::upload_diagnostic_logs_from(dir.path / "gone", "r", base_url() + "/up", "t", base_url()));
  EXPECT_EQ(capture.short_lines().back(),
            "ERROR velmora_host::streaming: Cannot read diagnostic log directory: No such file or directory");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
