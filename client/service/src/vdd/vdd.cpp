#include "vdd/vdd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "logging/log.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace vdd {
namespace {

constexpr const char* kTarget = "velmora_host::vdd";

struct CountSpan {
  std::size_t value_begin, value_end;
};

base::Result<CountSpan> find_count(const std::string& text) {
  auto open = text.find("<count>");
  if (open == std::string::npos) return base::Err("<count> not found");
  auto close = text.find("</count>", open);
  if (close == std::string::npos) return base::Err("</count> not found");
  return CountSpan{open + 7, close};
}

// The last refusal warned about, so a keeper pass every 2 s does not repeat it.
std::mutex g_warned_mu;
std::string g_warned;

void warn_untrusted(const std::string& why) {
  std::lock_guard lock(g_warned_mu);
  if (why == g_warned) return;
  g_warned = why;
  VLOG_WARN(kTarget, "VDD settings file not trusted, left alone: {}", why);
}

void clear_untrusted() {
  std::lock_guard lock(g_warned_mu);
  g_warned.clear();
}

// Why the folder may not be read from; a missing folder is left to read as missing.
std::optional<std::string> folder_refusal(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (auto real = platform::check_real_dir(dir, ::geteuid()); !real) return real.error();
  return std::nullopt;
}

}  // namespace

// A refusal is warned about.
base::Result<std::string> read_settings_text() {
  auto path = settings_path();
  auto fail = [&](const std::string& why) { return base::Err("read " + path.string() + ": " + why); };
  if (auto why = folder_refusal(path.parent_path())) {
    warn_untrusted(*why);
    return fail(*why);
  }
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  // Owner, mode, links and type are checked on the opened file.
  auto text = platform::read_trusted_file(path, ::geteuid(), 1u << 20);
  if (!text) {
    if (exists) warn_untrusted(text.error());
    return fail(text.error());
  }
  clear_untrusted();
  if (!platform::valid_utf8(*text)) return fail("not UTF-8");
  return text;
}

base::Status write_settings_text(const std::string& text) {
  auto path = settings_path();
  // Replaced whole, never through a link planted at its name.
  if (auto st = platform::write_file_atomic(path, text, 0644); !st)
    return base::Err("write " + path.string() + ": " + st.error());
  return base::ok();
}

namespace {

void keep_pass(std::uint32_t total, std::optional<std::uint32_t>& current) {
  std::uint32_t virt = current.value_or(0);
  std::uint32_t physical = total > virt ? total - virt : 0;
  std::uint32_t wanted = physical == 0 ? 1 : 0;
  if (current && wanted == *current) return;
  if (auto st = set_monitor_count(wanted); st) {
    VLOG_INFO(kTarget, "VDD monitor count -> {} (total={}, real={})", wanted, total, physical);
    current = wanted;
  } else {
    VLOG_DEBUG(kTarget, "VDD set count {}: {}", wanted, st.error());
  }
}

}  // namespace

std::filesystem::path settings_path() {
  return platform::program_data_dir() / "VirtualDisplayDriver" / "vdd_settings.xml";
}

std::string settings_template() {
  return "<?xml version='1.0' encoding='utf-8'?>\n"
         "<vdd_settings>\n"
         "<monitors><count>0</count></monitors>\n"
         "<gpu><friendlyname>default</friendlyname></gpu>\n"
         "<global><g_refresh_rate>60</g_refresh_rate></global>\n"
         "<resolutions><resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate>"
         "</resolution><resolution><width>2560</width><height>1440</height><refresh_rate>60</refresh_rate>"
         "</resolution></resolutions>\n"
         "<options><HardwareCursor>true</HardwareCursor></options>\n"
         "</vdd_settings>\n";
}

base::Status set_monitor_count(std::uint32_t count) {
  VR_TRY(std::string text, read_settings_text());
  VR_TRY(CountSpan span, find_count(text));
  return write_settings_text(text.substr(0, span.value_begin) + std::to_string(count) + text.substr(span.value_end));
}

std::optional<std::uint32_t> read_monitor_count() {
  auto text = read_settings_text();
  if (!text) return std::nullopt;
  auto span = find_count(*text);
  if (!span) return std::nullopt;
  std::string_view v(text->data() + span->value_begin, span->value_end - span->value_begin);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

base::Status ensure_settings_file() {
  auto path = settings_path();
  auto dir = path.parent_path();
  if (dir.empty()) return base::Err("no settings dir");
  // The driver's folder, not ours to replace: a link there is refused, never followed.
  if (auto made = platform::ensure_private_dir(dir, 0755, platform::DirLink::refuse); !made) {
    return base::Err("create dir " + dir.string() + ": " + made.error());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto trusted = platform::check_trusted_file(path, ::geteuid());
    if (trusted) return base::ok();
    // Treated as missing: replaced by a file of ours, never written through.
    VLOG_WARN(kTarget, "VDD settings file not trusted, replaced with the template: {}", trusted.error());
  }
  if (auto st = platform::write_file_atomic(path, settings_template(), 0644); !st) {
    return base::Err("write settings " + path.string() + ": " + st.error());
  }
  return base::ok();
}

void install() {
  if (auto st = ensure_settings_file(); !st) VLOG_WARN(kTarget, "VDD settings file: {}", st.error());
  VLOG_WARN(kTarget, "VDD device node setup failed: {}", "no virtual display driver exists on this system");
  if (auto st = set_monitor_count(0); !st)
    VLOG_WARN(kTarget, "VDD set count: {}", st.error());
  else
    VLOG_INFO(kTarget, "VDD monitor count reset to 0 (idle)");
}

void deactivate_on_disconnect(std::shared_ptr<std::atomic<bool>> stop, const KeeperDeps& deps) {
  // An unreadable count is unknown, not 1: the wanted count is then written on the first pass.
  std::optional<std::uint32_t> current = read_monitor_count();
  while (!stop->load()) {
    if (auto total = deps.monitors->count()) keep_pass(*total, current);
    for (int i = 0; i < 10 && !stop->load(); ++i) deps.sleep(std::chrono::milliseconds(200));
  }
  if (current != 0u) {
    if (auto st = set_monitor_count(0); st)
      VLOG_INFO(kTarget, "VDD deactivated on disconnect (monitor count = 0)");
    else
      VLOG_DEBUG(kTarget, "VDD deactivate on disconnect: {}", st.error());
  }
  stop.reset();
}

}  // namespace vdd
