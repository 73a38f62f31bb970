#pragma once
// Virtual Xbox 360 pads for Direct-mode senders: one bus connection per process, tried once,
// and one pad map, so a pad id names the same pad for every session. The map's lock is held
// across plug-in, the readiness wait and each report, so gamepad operations are serialised.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/result.h"
#include "platform/input/pad_bus.h"

namespace virtual_gamepad {

inline constexpr const char* kLogTarget = "velmora_host::virtual_gamepad";
inline constexpr const char* kButtonFailed = "uinput gamepad button injection failed";
inline constexpr const char* kAxisFailed = "uinput gamepad axis injection failed";
inline constexpr const char* kConnectFailed = "uinput gamepad connection failed";

// The report bit of a button index (0..14); 0 for any other index.
std::uint16_t button_bit(std::uint32_t index);
// Sticks (0..3) clamp to -1..1 and scale by 32767, triggers (4, 5) clamp to 0..1 and scale by
// 255, truncated toward zero. The value must be finite.
std::int32_t scale_axis(std::uint32_t axis, float value);

class Gamepads {
 public:
  using Connector = std::function<base::Result<std::shared_ptr<platform::input::PadBus>>()>;
  explicit Gamepads(Connector connector);
  ~Gamepads();

  // True when the pad has a plugged-in pad afterwards.
  bool ensure_gamepad(std::uint32_t pad);
  // True when a fresh pad for the id is plugged in and ready; replaces an existing one.
  bool plug_in_gamepad(std::uint32_t pad);

  base::Status button(std::uint32_t pad, std::uint32_t index, bool pressed);
  base::Status axis(std::uint32_t pad, std::uint32_t axis, float value);
  base::Status connect(std::uint32_t pad);
  base::Status disconnect(std::uint32_t pad);
  base::Status release_all();

  std::size_t size();
  std::optional<platform::input::PadReport> report(std::uint32_t pad);

 private:
  struct Entry {
    std::unique_ptr<platform::input::PadTarget> target;
    platform::input::PadReport report;
  };
  std::shared_ptr<platform::input::PadBus> bus();
  bool plug_in_locked(const std::shared_ptr<platform::input::PadBus>& bus, std::uint32_t pad);
  static void release(Entry& e);

  Connector connector_;
  std::once_flag bus_once_;
  std::shared_ptr<platform::input::PadBus> bus_;
  std::atomic<bool> map_ready_{false};
  std::mutex mu_;
  std::unordered_map<std::uint32_t, Entry> pads_;
};

// The process's pads on uinput (/dev/uinput).
std::shared_ptr<Gamepads> process_gamepads();

}  // namespace virtual_gamepad
