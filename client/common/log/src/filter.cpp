#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/ascii.h"
#include "logging/setup.h"

namespace logging {
namespace {

using base::iequals;
using base::trim;

// 0 = off, 1..5 = Level; -1 when the word is not a level.
int parse_level(std::string_view s) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (iequals(s, names[i])) return i;
  }
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  return -1;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

base::Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view directive = trim(rest.substr(0, comma));
    if (!directive.empty()) {
      auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        int level = parse_level(directive);
        if (level < 0) return base::Err("invalid filter directive \"" + std::string(directive) + "\"");
        f.default_level_ = level;
      } else {
        std::string_view target = trim(directive.substr(0, eq));
        std::string_view level_text = trim(directive.substr(eq + 1));
        int level = parse_level(level_text);
        if (!valid_target(target) || level < 0) {
          return base::Err("invalid filter directive \"" + std::string(directive) + "\"");
        }
        // A later directive for the same target replaces an earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != f.directives_.end()) {
          same->level = level;
        } else {
          f.directives_.push_back({std::string(target), level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.max_level_ = f.default_level_;
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

base::Result<Filter> Filter::from_env() {
  const char* v = std::getenv(kFilterEnv);
  if (v == nullptr || trim(v).empty()) return base::Err(std::string(kFilterEnv) + " is not set");
  return parse(v);
}

Filter Filter::from_env_or(std::string_view fallback) {
  auto env = from_env();
  if (env) return std::move(env).value();
  auto f = parse(fallback);
  if (f) return std::move(f).value();
  return parse("info").value();
}

int Filter::level_for(std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    const std::string& t = d.target;
    if (target.size() < t.size() || target.compare(0, t.size(), t) != 0) continue;
    if (target.size() == t.size() ||
        (target.size() >= t.size() + 2 && target[t.size()] == ':' && target[t.size() + 1] == ':')) {
      return d.level;
    }
  }
  return default_level_;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  int l = static_cast<int>(level);
  if (l > max_level_) return false;
  return l <= level_for(target);
}

std::optional<Level> Filter::max_level() const noexcept {
  if (max_level_ == 0) return std::nullopt;
  return static_cast<Level>(max_level_);
}

}  // namespace logging
