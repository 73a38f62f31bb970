#include "update/update_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logging/log.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace update {

std::atomic<bool> UPDATE_IN_PROGRESS{false};
std::optional<base::SteadyClock::time_point> LAST_UPDATE_ACCEPTED;

namespace {

constexpr const char* kLogTarget = "velmora_host";
constexpr std::string_view kTag = "official-update-v3";
constexpr mode_t kRequestsMode = 01733;
constexpr std::size_t kMaxRequest = 4096;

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

// Written without following links: anyone may create files in the folder.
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

base::Status prepare_requests_folder(const std::filesystem::path& dir) {
  using platform::DirLink;
  // The product folder above it is ours too: a link there is replaced, never followed.
  if (dir.has_parent_path()) {
    VR_TRY_STATUS(platform::ensure_private_dir(dir.parent_path(), 0755, DirLink::replace));
  }
  VR_TRY_STATUS(platform::ensure_private_dir(dir, kRequestsMode, DirLink::replace, platform::DirPerm::exact));
  return base::ok();
}

void apply_update_request(const UpdateStarter& start, const SessionUid& session_uid) {
  if (UPDATE_IN_PROGRESS.load()) return;
  const auto product = platform::product_dir();
  const auto requests = platform::requests_dir();
  const auto request = requests / "update.request";
  struct stat st {};
  if (::lstat(request.c_str(), &st) != 0) return;
  // The folder's sticky bit is what keeps another account's file from being renamed to the
  // request's name, so it is checked (and mended) before the request is believed.
  if (!prepare_requests_folder(requests)) return;

  std::optional<uid_t> user = session_uid ? session_uid() : std::nullopt;
  const uid_t owner = user.value_or(0);  // nobody logged on: root's requests only
  if (auto trusted = platform::check_trusted_file(request, owner); !trusted) {
    // Logged once: after the removal the file is gone.
    if (::unlink(request.c_str()) == 0) VLOG_WARN(kLogTarget, "Removed untrusted update request: {}", trusted.error());
    return;
  }
  // Checked again on the opened file, so nothing can be swapped in after the check above.
  auto text = platform::read_trusted_file(request, owner, kMaxRequest);
  if (!text || !platform::valid_utf8(*text)) return;

  std::error_code ec;
  auto since = base::Clock::system_now().time_since_epoch();
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  auto nonce = check_update_request(*text, now_ms);
  const auto now = base::Clock::steady_now();
  if (nonce && LAST_UPDATE_ACCEPTED && now - *LAST_UPDATE_ACCEPTED < kUpdateRequestInterval)
    nonce = base::Err(kTooSoonAnswer);
  if (!nonce) {
    std::filesystem::remove(request, ec);
    write_answer(requests / "update.failed", nonce.error());
    return;
  }
  if (!std::filesystem::remove(request, ec) || ec) return;
  UPDATE_IN_PROGRESS.exchange(true);
  LAST_UPDATE_ACCEPTED = now;
  std::filesystem::remove(requests / "update.failed", ec);
  write_answer(requests / "update.accepted", std::string(kTag) + "\n" + *nonce);
  write_answer(product / "app.relaunch", "update-button-v2");
  start(product, requests);
}

}  // namespace update
