#include "firewall/firewall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string_view>

#include "base/ascii.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "platform/command_runner.h"
#include "platform/process.h"

namespace firewall {
namespace {

constexpr int kBlocks = 16;

std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }

std::string nft_output(const platform::CommandResult& r) {
  // nft reports on standard error; standard output is used when that is empty.
  const std::string& out = trimmed(r.stderr_text).empty() ? r.stdout_text : r.stderr_text;
  return trimmed(base::lossy_utf8(out));
}

// The words of a listing line outside quoted strings (comments and names may hold anything).
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == ' ' || c == '\t' || c == ';' || c == ',' || c == '{' || c == '}' || c == '\r') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
      if (c == '{' || c == '}') out.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

std::vector<std::string> other_inbound_filters(std::string_view ruleset) {
  struct Table {
    std::string name;
    bool inbound = false, policy_drop = false, drops = false;
  };
  std::vector<std::string> out;
  const std::string ours = std::string("inet ") + kTable;
  auto finish = [&out, &ours](const Table& t) {
    if (t.name == ours || !t.inbound) return;
    if (t.policy_drop) {
      out.push_back(t.name + " (policy drop)");
    } else if (t.drops) {
      out.push_back(t.name + " (drop rules)");
    }
  };
  Table table;
  int depth = 0;
  // Chains on other hooks (output, forward, postrouting) never see the host's inbound traffic;
  // regular chains may, when an inbound chain jumps to them.
  enum class Chain { Regular, Inbound, Other } chain = Chain::Regular;
  while (!ruleset.empty()) {
    auto nl = ruleset.find('\n');
    auto line = ruleset.substr(0, nl);
    ruleset = nl == std::string_view::npos ? std::string_view{} : ruleset.substr(nl + 1);
    auto w = words(line);
    if (depth == 0 && w.size() >= 3 && w[0] == "table") {
      table = Table{w[1] + " " + w[2]};
    } else if (depth == 1) {
      chain = Chain::Regular;
    } else if (depth >= 2) {
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] == "hook" && i + 1 < w.size()) {
          bool inbound = w[i + 1] == "input" || w[i + 1] == "prerouting" || w[i + 1] == "ingress";
          chain = inbound ? Chain::Inbound : Chain::Other;
          table.inbound = table.inbound || inbound;
          ++i;
        } else if (w[i] == "policy" && i + 1 < w.size()) {
          if (w[i + 1] == "drop" && chain == Chain::Inbound) table.policy_drop = true;
          ++i;
        } else if ((w[i] == "drop" || w[i] == "reject") && chain != Chain::Other) {
          table.drops = true;
        }
      }
    }
    for (const auto& word : w) {
      if (word == "{") ++depth;
      if (word == "}" && depth > 0 && --depth == 0) {
        finish(table);
        table = {};
      }
    }
  }
  return out;
}

std::string rule_script() {
  std::string tcp, udp = fmt::format("{}-{}", kDirectReachFirst, kDirectReachLast);
  for (int k = 0; k < kBlocks; ++k) {
    if (k) tcp += ", ";
    tcp += std::to_string(47989 + 1000 * k);
    const int video = 47998 + 1000 * k, audio = 48000 + 1000 * k;
    // A set's ranges may not overlap: a block inside the direct-reach range is already in.
    if (video >= kDirectReachFirst && audio <= kDirectReachLast) continue;
    udp += fmt::format(", {}-{}", video, audio);
  }
  return fmt::format(
      "add table inet {0}\n"
      "add chain inet {0} input {{ type filter hook input priority 0 ; policy accept ; }}\n"
      "add set inet {0} {4} {{ type inet_service ; }}\n"
      "add rule inet {0} input tcp dport {{ {1} }} accept comment \"{3}\"\n"
      "add rule inet {0} input tcp dport @{4} accept comment \"{3}\"\n"
      "add rule inet {0} input udp dport {{ {2} }} accept comment \"{3}\"\n",
      kTable, tcp, udp, kRuleName, kTcpPortSet);
}

void admit_tcp_port(platform::CommandRunner& runner, std::uint16_t port) {
  auto r = runner.run({kNft, "add", "element", "inet", kTable, kTcpPortSet, "{ " + std::to_string(port) + " }"});
  if (!r) {
    VLOG_WARN(kLogTarget, "Firewall could not admit TCP port {}: {}", port, r.error());
  } else if (!r->success()) {
    VLOG_WARN(kLogTarget, "Firewall could not admit TCP port {}: {}", port, nft_output(*r));
  } else {
    VLOG_INFO(kLogTarget, "Firewall admits TCP port {} in table inet {}", port, kTable);
  }
}

void ensure_inbound_rule(platform::CommandRunner& runner) {
  auto exe = platform::current_exe();
  if (!exe) {
    VLOG_WARN(kLogTarget, "Firewall rule skipped: cannot resolve current exe: {}", exe.error());
    return;
  }
  // Whatever an earlier start left is replaced; a missing table is no error worth a line.
  (void)runner.run({kNft, "delete", "table", "inet", kTable});

  auto r = runner.run({kNft, rule_script()});
  if (!r) {
    VLOG_WARN(kLogTarget, "Failed to run nft: {}", r.error());
  } else if (!r->success()) {
    VLOG_WARN(kLogTarget, "Firewall rule registration failed (needs elevation?): {}", nft_output(*r));
  } else {
    // Looked at before the lines go out, so that the outcome is reported in one go.
    std::vector<std::string> others;
    if (auto list = runner.run({kNft, "list", "ruleset"}); list && list->success())
      others = other_inbound_filters(list->stdout_text);
    VLOG_INFO(kLogTarget, "Firewall inbound rule registered for {}", *exe);
    VLOG_INFO(kLogTarget,
              "The rule accepts the host's ports in the nftables table inet {} only; the chains and policies of "
              "other tables still apply",
              kTable);
    if (!others.empty())
      VLOG_WARN(kLogTarget, "Other nftables tables may still drop inbound traffic to the host's ports: {}",
                fmt::join(others, ", "));
  }
}

void remove_inbound_rule(platform::CommandRunner& runner) {
  auto r = runner.run({kNft, "delete", "table", "inet", kTable});
  if (!r) {
    VLOG_WARN(kLogTarget, "Failed to run nft: {}", r.error());
  } else if (r->success()) {
    VLOG_INFO(kLogTarget, "Firewall table inet {} removed", kTable);
  } else if (auto why = nft_output(*r); why.find("No such file or directory") == std::string::npos) {
    VLOG_WARN(kLogTarget, "Firewall table removal failed (needs elevation?): {}", why);
  }
}

}  // namespace firewall
