#include "firewall/firewall.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "logging/setup.h"
#include "platform/recording_runner.h"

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
  const std::string scope =
      "INFO velmora_host::firewall: The rule accepts the host's ports in the nftables table inet velmora_remote "
      "only; the chains and policies of other tables still apply";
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
    const bool added = !c.add;
    ASSERT_EQ(calls.size(), added ? 3u : 2u);
    EXPECT_EQ(calls[0], kDelete);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"/usr/sbin/nft", firewall::rule_script()}));
    std::vector<std::string> lines{c.line};
    if (added) {
      // Success says how far it reaches, and looks at the other tables (none here).
      EXPECT_EQ(calls[2], (std::vector<std::string>{"/usr/sbin/nft", "list", "ruleset"}));
      lines.push_back(scope);
    }
    EXPECT_EQ(cap.short_lines(), lines);
  }
}

// What iptables-nft, firewalld and hand-written rule sets list; only tables that can drop on an
// inbound hook are named, ours never.
TEST(Firewall, NamesOtherTablesThatCanDropInboundTraffic) {
  struct Case {
    const char* what;
    std::string ruleset;
    std::vector<std::string> named;
  };
  const std::string ours = "table inet velmora_remote {\n\tchain input {\n"
                           "\t\ttype filter hook input priority filter; policy accept;\n"
                           "\t\ttcp dport { 47989, 48989 } accept comment \"Velmora Remote Host\"\n\t}\n}\n";
  std::vector<Case> cases = {
      {"only ours", ours, {}},
      {"iptables-nft INPUT policy drop",
       "table ip filter {\n\tchain INPUT {\n\t\ttype filter hook input priority filter; policy drop;\n"
       "\t\tct state established,related counter packets 0 bytes 0 accept\n\t}\n"
       "\tchain OUTPUT {\n\t\ttype filter hook output priority filter; policy accept;\n\t}\n}\n" +
           ours,
       {"ip filter (policy drop)"}},
      {"drop rule in a jumped-to chain, anonymous sets and a map",
       "table inet fw {\n\tset blocked {\n\t\ttype ipv4_addr\n\t\telements = { 192.0.2.1,\n"
       "\t\t\t     192.0.2.2 }\n\t}\n"
       "\tchain in {\n\t\ttype filter hook input priority 10; policy accept;\n\t\tjump checks\n\t}\n"
       "\tchain checks {\n\t\tip saddr @blocked tcp dport { 1-65535 } reject\n\t}\n}\n",
       {"inet fw (drop rules)"}},
      {"drops only on the way out or through",
       "table inet out {\n\tchain o {\n\t\ttype filter hook output priority 0; policy drop;\n"
       "\t\tudp dport 53 drop\n\t}\n\tchain f {\n\t\ttype filter hook forward priority 0; policy drop;\n"
       "\t}\n\tchain i {\n\t\ttype filter hook input priority 0; policy accept;\n\t}\n}\n",
       {}},
      {"words in comments are not verdicts",
       "table inet notes {\n\tchain i {\n\t\ttype filter hook input priority 0; policy accept;\n"
       "\t\tcounter comment \"drop { } policy drop\"\n\t}\n}\n",
       {}},
      {"raw prerouting, netdev ingress, and an ip table of our name",
       "table ip raw {\n\tchain PREROUTING {\n\t\ttype filter hook prerouting priority raw; policy accept;\n"
       "\t\tiifname \"eth9\" drop\n\t}\n}\n"
       "table netdev edge {\n\tchain ing {\n\t\ttype filter hook ingress device \"lo\" priority 0; policy drop;"
       "\n\t}\n}\n"
       "table ip velmora_remote {\n\tchain input {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n}\n",
       {"ip raw (drop rules)", "netdev edge (policy drop)", "ip velmora_remote (policy drop)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewall::other_inbound_filters(c.ruleset), c.named) << c.what;
  }

  logging::ScopedCapture cap("info");
  platform::RecordingRunner runner;
  runner.push_exit(0);
  runner.push_exit(0);
  runner.push_exit(0, cases[1].ruleset);
  firewall::ensure_inbound_rule(runner);
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "WARN velmora_host::firewall: Other nftables tables may still drop inbound traffic to the host's ports: "
            "ip filter (policy drop)");
}

TEST(Firewall, RemovalToleratesAMissingTable) {
  struct Case {
    const char* what;
    base::Result<platform::CommandResult> answer;
    std::vector<std::string> lines;
  };
  auto exit_with = [](int code, std::string err) {
    platform::CommandResult r;
    r.exit_code = code;
    r.stderr_text = std::move(err);
    return base::Result<platform::CommandResult>(r);
  };
  std::vector<Case> cases = {
      {"removed", exit_with(0, ""), {"INFO velmora_host::firewall: Firewall table inet velmora_remote removed"}},
      {"absent",
       exit_with(1, "Error: Could not process rule: No such file or directory\ndelete table inet velmora_remote\n"),
       {}},
      {"refused", exit_with(1, "Error: Could not process rule: Operation not permitted\n"),
       {"WARN velmora_host::firewall: Firewall table removal failed (needs elevation?): Error: Could not process "
        "rule: Operation not permitted"}},
      {"nft missing", base::Result<platform::CommandResult>(base::Err("No such file or directory (os error 2)")),
       {"WARN velmora_host::firewall: Failed to run nft: No such file or directory (os error 2)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ScopedCapture cap("info");
    platform::RecordingRunner runner;
    runner.push_result(c.answer);
    firewall::remove_inbound_rule(runner);
    EXPECT_EQ(runner.calls(), std::vector<std::vector<std::string>>{kDelete});
    EXPECT_EQ(cap.short_lines(), c.lines);
  }
}

TEST(Firewall, RuleCoversEveryPortBlock) {
  auto s = firewall::rule_script();
  for (const char* port : {"47989", "48989", "62989", "48998-49000", "62998-63000", "47654-48181", "@tcp_ports"})
    EXPECT_NE(s.find(port), std::string::npos) << port;
  // Block 0's UDP ports lie inside the direct-reach range, and a set's ranges may not overlap.
  EXPECT_EQ(s.find("47998-48000"), std::string::npos);
  EXPECT_EQ(s.find("63989"), std::string::npos);
  EXPECT_NE(s.find("comment \"Velmora Remote Host\""), std::string::npos);
}

// The real nft, in a network namespace of this test's own so the machine's rules stay as they are.
TEST(Firewall, RealNftTwiceLeavesOneTable) {
  if (::access(firewall::kNft, X_OK) != 0) GTEST_SKIP() << "nft not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
  logging::ScopedCapture cap("info");
  platform::SystemRunner runner;
  firewall::ensure_inbound_rule(runner);
  firewall::ensure_inbound_rule(runner);
  auto lines = cap.short_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "INFO velmora_host::firewall: Firewall inbound rule registered for " + self_exe());

  auto list = runner.run({firewall::kNft, "list", "ruleset"});
  ASSERT_TRUE(list && list->success());
  const auto& text = list->stdout_text;
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("table inet velmora_remote"), 1u) << text;
  EXPECT_EQ(count("comment \"Velmora Remote Host\""), 3u) << text;
  EXPECT_NE(text.find("62989"), std::string::npos) << text;
  EXPECT_NE(text.find("47654-48181"), std::string::npos) << text;
  EXPECT_NE(text.find("policy accept"), std::string::npos) << text;

  // A port bound at run time joins the table's set; without the table it is one warning.
  {
    logging::ScopedCapture admitted("info");
    firewall::admit_tcp_port(runner, 40123);
    EXPECT_EQ(admitted.short_lines(), std::vector<std::string>{
                                          "INFO velmora_host::firewall: Firewall admits TCP port 40123 in table inet "
                                          "velmora_remote"});
  }
  auto set = runner.run({firewall::kNft, "list", "set", "inet", "velmora_remote", "tcp_ports"});
  ASSERT_TRUE(set && set->success());
  EXPECT_NE(set->stdout_text.find("elements = { 40123 }"), std::string::npos) << set->stdout_text;
  firewall::remove_inbound_rule(runner);
  logging::ScopedCapture refused("info");
  firewall::admit_tcp_port(runner, 40123);
  auto warned = refused.short_lines();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("WARN velmora_host::firewall: Firewall could not admit TCP port 40123: ", 0), 0u) << warned[0];
}

// Another table's drop policy wins over our accept rules, so the success lines name it; uninstall's
// removal leaves that table alone and takes ours away, twice without complaint.
TEST(Firewall, RealNftNamesADroppingTableAndRemovalTakesOnlyOurs) {
  if (::access(firewall::kNft, X_OK) != 0) GTEST_SKIP() << "nft not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: works in a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
  platform::SystemRunner runner;
  auto strict = runner.run({firewall::kNft,
                            "add table inet strict ; add chain inet strict input { type filter hook input priority 10 ; "
                            "policy drop ; }"});
  ASSERT_TRUE(strict && strict->success()) << (strict ? strict->stderr_text : strict.error());
  auto ruleset = [&] {
    auto list = runner.run({firewall::kNft, "list", "ruleset"});
    EXPECT_TRUE(list && list->success());
    return list ? list->stdout_text : std::string();
  };
  {
    logging::ScopedCapture cap("info");
    firewall::ensure_inbound_rule(runner);
    auto lines = cap.short_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2],
              "WARN velmora_host::firewall: Other nftables tables may still drop inbound traffic to the host's ports: "
              "inet strict (policy drop)");
  }
  EXPECT_NE(ruleset().find("table inet velmora_remote"), std::string::npos);
  {
    logging::ScopedCapture cap("info");
    firewall::remove_inbound_rule(runner);
    firewall::remove_inbound_rule(runner);
    EXPECT_EQ(cap.short_lines(),
              std::vector<std::string>{"INFO velmora_host::firewall: Firewall table inet velmora_remote removed"});
  }
  auto after = ruleset();
  EXPECT_EQ(after.find("velmora_remote"), std::string::npos) << after;
  EXPECT_NE(after.find("table inet strict"), std::string::npos) << after;
}
