#pragma once
// The native library's own logger: one line per event on standard output, errors only unless
// VELMORA_NATIVE_LOG admits more. Nothing is written before velmora_init installed it.

#include <fmt/format.h>

#include <string_view>

namespace velmora_native::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

inline constexpr const char* kFilterEnv = "VELMORA_NATIVE_LOG";

inline constexpr std::string_view kRoot = "velmora_native";
inline constexpr std::string_view kFfi = "velmora_native::ffi";
inline constexpr std::string_view kCodec = "velmora_native::codec";
inline constexpr std::string_view kCodecImpl = "velmora_native::codec::ffmpeg";
inline constexpr std::string_view kCapture = "velmora_native::capture::x11";
inline constexpr std::string_view kAudio = "velmora_native::audio::pulse";
inline constexpr std::string_view kService = "velmora_native::service_client";

// Installs the logger once per process; later calls do nothing.
void install();
bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept {
  if (!enabled(Level::error, target)) return;
  try {
    write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept {
  if (!enabled(Level::warn, target)) return;
  try {
    write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept {
  if (!enabled(Level::info, target)) return;
  try {
    write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
  } catch (...) {
  }
}

}  // namespace velmora_native::log
