#include "update/update_request.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace main_host {

std::atomic<bool> UPDATE_IN_PROGRESS{false};

namespace {

constexpr std::string_view kTag = "official-update-v3";

// Lines as the client writes them: LF separated, one CR before an LF dropped with it, and a
// final line end closing the last line rather than opening an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool parse_timestamp(std::string_view s, unsigned __int128& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Written without following links: the folder is writable by the client's user.
void write_answer(const std::filesystem::path& path, std::string_view text) {
  (void)platform::write_file_atomic(path, text, 0644);
}

}  // namespace

base::Result<std::string> check_update_request(std::string_view text, std::int64_t now_ms) {
  auto lines = split_lines(text);
  if (lines.empty() || lines[0] != kTag) return base::Err("invalid local update request version");
  if (lines.size() < 2) return base::Err("missing update request timestamp");
  unsigned __int128 ts = 0;
  if (!parse_timestamp(lines[1], ts)) return base::Err("invalid update request timestamp");
  if (lines.size() < 3) return base::Err("missing update request nonce");
  std::string nonce(lines[2]);
  bool hex = nonce.size() == 64;
  for (char& c : nonce) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex = false;
  }
  if (!hex || lines.size() > 3) return base::Err("invalid update request nonce");
  if (now_ms < 0) return base::Err("system clock is before the Unix epoch");
  unsigned __int128 now = static_cast<unsigned __int128>(now_ms);
  unsigned __int128 diff = now > ts ? now - ts : ts - now;
  if (diff > 120000) return base::Err("stale local update request");
  return nonce;
}

void apply_update_request(const UpdateStarter& start) {
  if (UPDATE_IN_PROGRESS.load()) return;
  const auto product = platform::product_dir();
  const auto markers = platform::logs_dir();
  const auto request = markers / "update.request";
  std::error_code ec;
  auto status = std::filesystem::symlink_status(request, ec);
  if (ec || !std::filesystem::exists(status)) return;
  // Only a regular file is a request; links and devices are never read or acted on.
  auto text = platform::read_regular_file(request, 4096);
  if (!text || !platform::valid_utf8(*text)) return;

  auto since = base::Clock::system_now().time_since_epoch();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  auto nonce = check_update_request(*text, now_ms);
  if (!nonce) {
    std::filesystem::remove(request, ec);
    write_answer(markers / "update.failed", nonce.error());
    return;
  }
  if (!std::filesystem::remove(request, ec) || ec) return;
  UPDATE_IN_PROGRESS.exchange(true);
  std::filesystem::create_directories(markers, ec);
  std::filesystem::remove(markers / "update.failed", ec);
  write_answer(markers / "update.accepted", std::string(kTag) + "\n" + *nonce);
  write_answer(product / "app.relaunch", "update-button-v2");
  start(product, markers);
}

}  // namespace main_host
