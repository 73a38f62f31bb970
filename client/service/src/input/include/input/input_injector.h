#pragma once
// Injection for the local control server's legacy input commands. Pixel positions are
// normalised on the size of the very screen the system input injects on, so the two never
// disagree. Nothing is reported to the caller (the control port answers Pong whatever happened);
// failures are counted and logged, paced.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/input/keys.h"
#include "platform/input/system_input.h"

namespace input {

inline constexpr const char* kLogTarget = "velmora_host::input";

// Injects on the session's display; the number of inputs injected.
std::uint32_t send_input_on_input_desktop(platform::input::SystemInput& system,
                                          std::span<const platform::input::Input> inputs);

// The code-set-1 make code of a USB HID keyboard usage 3..44; 0 for any other.
std::uint16_t scan_of_hid_usage(std::uint32_t usage);

class InputInjector {
 public:
  // Reads the screen size once; a side of 0 or less becomes 1920 / 1080.
  explicit InputInjector(std::shared_ptr<platform::input::SystemInput> system);

  void mouse_move(std::int32_t x, std::int32_t y);
  void mouse_button(std::uint8_t button, bool pressed);
  void scroll(std::int32_t dx, std::int32_t dy);
  void key(std::uint32_t code, bool pressed);
  void text(const std::string& text);

  std::int32_t screen_width() const { return width_; }
  std::int32_t screen_height() const { return height_; }

  // Tests: the process-wide move counter.
  static void reset_move_counter();
  // Injections that put nothing in, in this process so far.
  static std::uint64_t failure_count();
  static void reset_failure_count();  // tests

 private:
  std::uint32_t inject(std::span<const platform::input::Input> inputs, const char* what);
  void ime_tap(const platform::input::KeyActions& tap);

  std::shared_ptr<platform::input::SystemInput> system_;
  std::int32_t width_;
  std::int32_t height_;
};

}  // namespace input
