#include "firewall/firewall.h"

#include <fmt/format.h>
#include <string_view>

#include "logging/log.h"
#include "platform/command_runner.h"
#include "session_launcher/process.h"

namespace firewall {
namespace {

constexpr int kBlocks = 16;

std::string trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Invalid UTF-8 sequences become U+FFFD, as the log lines expect valid text.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string rule_script() {
  std::string tcp, udp;
  for (int k = 0; k < kBlocks; ++k) {
    if (k) {
      tcp += ", ";
      udp += ", ";
    }
    tcp += std::to_string(47989 + 1000 * k);
    udp += fmt::format("{}-{}", 47998 + 1000 * k, 48000 + 1000 * k);
  }
  return fmt::format(
      "add table inet {0}\n"
      "add chain inet {0} input {{ type filter hook input priority 0 ; policy accept ; }}\n"
      "add rule inet {0} input tcp dport {{ {1} }} accept comment \"{3}\"\n"
      "add rule inet {0} input udp dport {{ {2} }} accept comment \"{3}\"\n",
      kTable, tcp, udp, kRuleName);
}

void ensure_inbound_rule(platform::CommandRunner& runner) {
  auto exe = session_launcher::current_exe();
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
    // nft reports on standard error; standard output is used when that is empty.
    const std::string& out = trimmed(r->stderr_text).empty() ? r->stdout_text : r->stderr_text;
    VLOG_WARN(kLogTarget, "Firewall rule registration failed (needs elevation?): {}", trimmed(lossy_utf8(out)));
  } else {
    VLOG_INFO(kLogTarget, "Firewall inbound rule registered for {}", *exe);
  }
}

}  // namespace firewall
