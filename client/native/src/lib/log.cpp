#include "lib/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

#include "logging/setup.h"

namespace velmora_native::log {
namespace {

struct Installed {
  logging::Filter filter;  // the variable's valid directives; errors always pass besides
  bool any_directive = false;
  bool color = true;
};

std::atomic<const Installed*> g_installed{nullptr};
std::once_flag g_once;
std::mutex g_write;

logging::Level to_common(Level l) { return static_cast<logging::Level>(static_cast<int>(l)); }

// Keeps the entries that parse on their own; an invalid one does not spoil the others.
Installed* build() {
  auto* in = new Installed;
  // Colour codes only for a terminal: a file the output is sent to gets plain lines.
  const char* nc = std::getenv("NO_COLOR");
  in->color = !(nc && *nc) && ::isatty(STDOUT_FILENO) == 1;
  std::string kept;
  if (const char* v = std::getenv(kFilterEnv)) {
    std::string_view all(v);
    while (!all.empty()) {
      auto comma = all.find(',');
      std::string_view entry = all.substr(0, comma);
      all = comma == std::string_view::npos ? std::string_view{} : all.substr(comma + 1);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (entry.empty() || !logging::Filter::parse(entry).ok()) continue;
      if (!kept.empty()) kept += ',';
      kept += entry;
    }
  }
  if (!kept.empty()) {
    if (auto f = logging::Filter::parse(kept); f.ok()) {
      in->filter = std::move(f).value();
      in->any_directive = true;
    }
  }
  return in;
}

const char* level_text(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    default: return "\x1b[34m";
  }
}

}  // namespace

void install() {
  std::call_once(g_once, [] {
    g_installed.store(build(), std::memory_order_release);  // lives as long as the process
    info(kRoot, "Velmora Native library initialized");
  });
}

bool enabled(Level level, std::string_view target) noexcept {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in) return false;
  if (level == Level::error) return true;
  return in->any_directive && in->filter.enabled(to_common(level), target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  const Installed* in = g_installed.load(std::memory_order_acquire);
  if (!in) return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::lock_guard g(g_write);
  if (in->color)
    std::fprintf(stdout, "\x1b[2m%s\x1b[0m %s%s\x1b[0m \x1b[2m%.*s:\x1b[0m %.*s\n", stamp, level_color(level),
                 level_text(level), static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
                 message.data());
  else
    std::fprintf(stdout, "%s %s %.*s: %.*s\n", stamp, level_text(level), static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

}  // namespace velmora_native::log
