#include "media/library_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>

#include "logging/log.h"

namespace media {
namespace {

constexpr const char* kTarget = "ffmpeg";
constexpr int kLinesPerSecond = 10;

std::atomic<std::uint64_t> g_decoder_errors{0};

// One second's budget of lines, shared by every thread FFmpeg logs from.
struct Budget {
  std::mutex mu;
  std::chrono::steady_clock::time_point window;
  int lines = 0;
  std::uint64_t dropped = 0;
};
Budget g_budget;

logging::Level level_of(int level) {
  // FFmpeg's errors are a stream's damage, which the decoding code answers itself.
  if (level <= AV_LOG_ERROR) return logging::Level::Warn;
  if (level <= AV_LOG_WARNING) return logging::Level::Info;
  return logging::Level::Debug;
}

bool from_decoder(void* avcl) {
  if (avcl == nullptr) return false;
  const AVClass* cls = *static_cast<AVClass**>(avcl);
  if (cls == nullptr) return false;
  const AVClassCategory category = cls->get_category ? cls->get_category(avcl) : cls->category;
  return category == AV_CLASS_CATEGORY_DECODER;
}

void write_line(logging::Level level, std::string_view line) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(g_budget.mu);
    if (now - g_budget.window >= std::chrono::seconds(1)) {
      dropped = g_budget.dropped;
      g_budget.window = now;
      g_budget.lines = 0;
      g_budget.dropped = 0;
    }
    if (g_budget.lines >= kLinesPerSecond) {
      ++g_budget.dropped;
      return;
    }
    ++g_budget.lines;
  }
  if (dropped > 0)
    logging::write(logging::Level::Info, kTarget,
                   fmt::format("{} more FFmpeg line(s) of the second before not logged", dropped));
  logging::write(level, kTarget, line);
}

// A line may come in segments: each thread gathers its own up to the line feed.
void bridge(void* avcl, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  if (level <= AV_LOG_ERROR && from_decoder(avcl)) g_decoder_errors.fetch_add(1, std::memory_order_relaxed);
  const logging::Level l = level_of(level);
  thread_local logging::LineGather lines;
  thread_local int print_prefix = 1;
  char segment[1024];
  av_log_format_line2(avcl, level, format, args, segment, sizeof segment, &print_prefix);
  lines.add(segment, [l](std::string_view line) {
    if (logging::enabled(l, kTarget)) write_line(l, line);
  });
}

}  // namespace

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(bridge); });
}

std::uint64_t decoder_errors() { return g_decoder_errors.load(std::memory_order_relaxed); }

}  // namespace media
