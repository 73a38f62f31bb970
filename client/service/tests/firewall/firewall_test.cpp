#include "firewall/firewall.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "logging/setup.h"
#include "platform/command_runner.h"

namespace {

const std::vector<std::string> kDelete = {"/usr/sbin/nft", "delete", "table", "inet", "velmora_remote"};

std::string self_exe() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

TEST(Firewall, RecreatesOneTableAndReportsTheOutcome) {
  struct Case {
    const char* what;
    std::optional<base::Result<platform::CommandResult>> add;  // none: success
    std::string line;
  };
  auto exit_with = [](int code, std::string out, std::string err) {
    platform::CommandResult r;
    r.exit_code = code;
    r.stdout_text = std::move(out);
    r.stderr_text = std::move(err);
    return base::Result<platform::CommandResult>(r);
  };
  std::vector<Case> cases = {
      {"added", std::nullopt, "INFO velmora_host::firewall: Firewall inbound rule registered for " + self_exe()},
      {"nft missing", base::Result<platform::CommandResult>(base::Err("No such file or directory (os error 2)")),
       "WARN velmora_host::firewall: Failed to run nft: No such file or directory (os error 2)"},
      {"refused", exit_with(1, "", "  Error: Operation not permitted\n"),
       "WARN velmora_host::firewall: Firewall rule registration failed (needs elevation?): Error: Operation not "
       "permitted"},
      {"refused without output", exit_with(1, "", " \n"),
       "WARN velmora_host::firewall: Firewall rule registration failed (needs elevation?): "},
      {"invalid bytes", exit_with(1, "bad \xff byte", ""),
       "WARN velmora_host::firewall: Firewall rule registration failed (needs elevation?): bad \xEF\xBF\xBD byte"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ScopedCapture cap("info");
    platform::RecordingRunner runner;
    runner.push_exit(1, "", "Error: No such file or directory");  // no earlier table: ignored
    if (c.add) runner.push_result(*c.add);
    firewall::ensure_inbound_rule(runner);
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], kDelete);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"/usr/sbin/nft", firewall::rule_script()}));
    EXPECT_EQ(cap.short_lines(), std::vector<std::string>{c.line});
  }
}

TEST(Firewall, RuleCoversEveryPortBlock) {
  auto s = firewall::rule_script();
  for (const char* port : {"47989", "48989", "62989", "47998-48000", "62998-63000"})
    EXPECT_NE(s.find(port), std::string::npos) << port;
  EXPECT_EQ(s.find("63989"), std::string::npos);
  EXPECT_NE(s.find("comment \"Velmora Remote Host\""), std::string::npos);
}

// The real nft, in a network namespace of this test's own so the machine's rules stay as they are.
TEST(Firewall, RealNftTwiceLeavesOneTable) {
  if (::access(firewall::kNft, X_OK) != 0) GTEST_SKIP() << "nft not installed";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
  logging::ScopedCapture cap("info");
  platform::SystemRunner runner;
  firewall::ensure_inbound_rule(runner);
  firewall::ensure_inbound_rule(runner);
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO velmora_host::firewall: Firewall inbound rule registered for " + self_exe());

  auto list = runner.run({firewall::kNft, "list", "ruleset"});
  ASSERT_TRUE(list && list->success());
  const auto& text = list->stdout_text;
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("table inet velmora_remote"), 1u) << text;
  EXPECT_EQ(count("comment \"Velmora Remote Host\""), 2u) << text;
  EXPECT_NE(text.find("62989"), std::string::npos) << text;
  EXPECT_NE(text.find("policy accept"), std::string::npos) << text;
}
