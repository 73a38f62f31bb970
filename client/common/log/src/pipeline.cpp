#include <atomic>
#include <deque>
#include <mutex>

#include "base/clock.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "spdlog/details/log_msg.h"

namespace logging {
namespace {

using SinkList = std::vector<SinkPtr>;

struct Pipeline {
  // Readers load the filter with one acquire; filters are never freed, so a reader
  // racing a replacement still sees a valid one.
  std::atomic<const Filter*> filter{nullptr};
  std::mutex mu;                          // guards the members below
  std::deque<Filter> retained;            // every filter ever installed
  std::shared_ptr<const SinkList> sinks;  // null until set: WARN and above go to stderr
  bool installed = false;
};

Pipeline& pipeline() {
  static Pipeline* p = new Pipeline;  // never destroyed: threads may log during exit
  return *p;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

const Filter* retain_locked(Pipeline& p, Filter f) {
  p.retained.push_back(std::move(f));
  return &p.retained.back();
}

std::shared_ptr<const SinkList> fallback_sinks() {
  static auto s = std::make_shared<const SinkList>(SinkList{stderr_sink(false)});
  return s;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Filter* f = pipeline().filter.load(std::memory_order_acquire);
  if (f == nullptr) return level <= Level::Warn;
  return f->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  auto& p = pipeline();
  std::shared_ptr<const SinkList> sinks;
  {
    std::lock_guard lock(p.mu);
    sinks = p.sinks;
  }
  if (!sinks) sinks = fallback_sinks();
  spdlog::details::log_msg msg(base::Clock::system_now(), spdlog::source_loc{},
                               spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (const auto& s : *sinks) {
    try {
      s->log(msg);
    } catch (...) {
      // A failing sink must not take the caller down.
    }
  }
}

void set_filter(Filter filter) {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  p.filter.store(retain_locked(p, std::move(filter)), std::memory_order_release);
}

void set_sinks(std::vector<SinkPtr> sinks) {
  auto& p = pipeline();
  auto list = std::make_shared<const SinkList>(std::move(sinks));
  std::lock_guard lock(p.mu);
  p.sinks = std::move(list);
}

void add_sink(SinkPtr sink) {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  SinkList list = p.sinks ? *p.sinks : SinkList{};
  list.push_back(std::move(sink));
  p.sinks = std::make_shared<const SinkList>(std::move(list));
}

base::Status install(Filter filter, std::vector<SinkPtr> sinks) {
  auto& p = pipeline();
  auto list = std::make_shared<const SinkList>(std::move(sinks));
  std::lock_guard lock(p.mu);
  if (p.installed) return base::Err("a logging pipeline is already installed");
  p.installed = true;
  p.sinks = std::move(list);
  p.filter.store(retain_locked(p, std::move(filter)), std::memory_order_release);
  return base::ok();
}

bool installed() noexcept {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  return p.installed;
}

std::optional<Level> max_level() noexcept {
  const Filter* f = pipeline().filter.load(std::memory_order_acquire);
  if (f == nullptr) return Level::Warn;
  return f->max_level();
}

struct ScopedPipeline::Saved {
  const Filter* filter;
  std::shared_ptr<const SinkList> sinks;
};

ScopedPipeline::ScopedPipeline(Filter filter, std::vector<SinkPtr> sinks) : saved_(std::make_unique<Saved>()) {
  auto& p = pipeline();
  auto list = std::make_shared<const SinkList>(std::move(sinks));
  std::lock_guard lock(p.mu);
  saved_->filter = p.filter.load(std::memory_order_relaxed);
  saved_->sinks = p.sinks;
  p.sinks = std::move(list);
  p.filter.store(retain_locked(p, std::move(filter)), std::memory_order_release);
}

ScopedPipeline::~ScopedPipeline() {
  auto& p = pipeline();
  std::lock_guard lock(p.mu);
  p.sinks = std::move(saved_->sinks);
  p.filter.store(saved_->filter, std::memory_order_release);
}

namespace {
Filter parse_or_trace(std::string_view text) {
  auto f = Filter::parse(text);
  return f ? std::move(f).value() : Filter::parse("trace").value();
}
}  // namespace

ScopedCapture::ScopedCapture(std::string_view filter)
    : sink_(std::make_shared<CaptureSink>()), pipeline_(parse_or_trace(filter), {sink_}) {}

}  // namespace logging
