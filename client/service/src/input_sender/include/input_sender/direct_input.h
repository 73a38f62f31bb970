#pragma once
// In-process injection of a Direct-mode sender: mouse moves, the three main buttons and plain
// keys go to the kernel-level driver when there is one; everything else, and whatever the
// driver refuses, goes through the system input calls (XTest here).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/input/kernel_driver.h"
#include "platform/input/keys.h"
#include "platform/input/system_input.h"

namespace input_sender {

class DirectInput {
 public:
  // `driver` may be null: then every operation uses the system calls.
  DirectInput(std::shared_ptr<platform::input::SystemInput> system,
              std::shared_ptr<platform::input::KernelDriver> driver);

  bool has_driver() const { return driver_ != nullptr; }
  platform::input::SystemInput& system() { return *system_; }

  // x, y on 65536 per screen side. Never fails.
  base::Status mouse_move(std::int32_t x, std::int32_t y);
  base::Status mouse_button(std::uint8_t button, bool pressed);
  base::Status scroll(std::int32_t dx, std::int32_t dy);
  base::Status key(std::uint32_t code, bool pressed);
  // Fails at the first unit the system input refused, with its error.
  base::Status text(const std::string& text);
  base::Status sync_lock_keys(std::uint32_t states, std::uint32_t mask);

 private:
  base::Status send_one(const platform::input::Input& in, const char* failure);
  base::Status ime_tap(const platform::input::KeyActions& tap);

  std::shared_ptr<platform::input::SystemInput> system_;
  std::shared_ptr<platform::input::KernelDriver> driver_;
};

// The process's system input and kernel driver, loaded once on first use: XTest on $DISPLAY
// (a stand-in that refuses every input when the display cannot be opened) and the uinput
// driver when /dev/uinput is writable.
struct DirectBackends {
  std::shared_ptr<platform::input::SystemInput> system;
  std::shared_ptr<platform::input::KernelDriver> driver;  // null without uinput
};
using BackendLoader = std::function<DirectBackends()>;
const DirectBackends& process_backends();
// Tests: the loader the first process_backends() call runs. Has no effect after that call.
void set_backend_loader(BackendLoader loader);

// A system input that injects nothing, for a process without a display.
class NoSystemInput final : public platform::input::SystemInput {
 public:
  explicit NoSystemInput(std::string why) : why_(std::move(why)) {}
  std::uint32_t send_input(std::span<const platform::input::Input>) override { return 0; }
  std::string last_error() override { return why_; }
  bool lock_on(std::uint16_t) override { return false; }
  void key_event(std::uint16_t, std::uint16_t, std::uint32_t) override {}
  std::uint64_t focus_window() override { return 0; }
  bool post_key(std::uint64_t, bool, std::uint16_t, std::uint32_t) override { return false; }
  base::Result<platform::input::Point> cursor_position() override { return base::Err(why_); }
  platform::input::Point screen_size() override { return {0, 0}; }
  bool connected() override { return false; }

 private:
  std::string why_;
};

}  // namespace input_sender
