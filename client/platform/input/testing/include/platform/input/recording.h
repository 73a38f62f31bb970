#pragma once
// Recording stand-ins of the input facilities for tests (velmora_input_platform_testing): each
// records what it is asked and answers as the test sets it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/input/display_settings.h"
#include "platform/input/kernel_driver.h"
#include "platform/input/pad_bus.h"
#include "platform/input/system_input.h"

namespace platform::input {

// Records every call; the counts and states it answers are set by the test.
class RecordingSystemInput final : public SystemInput {
 public:
  struct Call {
    std::vector<Input> inputs;  // one send_input or key_event call
    bool key_event = false;
  };
  struct Post {
    std::uint64_t window;
    bool down;
    std::uint16_t vk;
    std::uint32_t lparam;
  };
  std::uint32_t send_input(std::span<const Input> inputs) override;
  std::string last_error() override { return error; }
  bool lock_on(std::uint16_t vk) override;
  void key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) override;
  std::uint64_t focus_window() override { return window; }
  bool post_key(std::uint64_t w, bool down, std::uint16_t vk, std::uint32_t lparam) override;
  base::Result<Point> cursor_position() override;
  Point screen_size() override { return screen; }

  // Answers of the next send_input calls, in order; past them every input is taken.
  std::vector<std::uint32_t> inserted_script;
  std::string error = "injection refused";
  std::uint32_t locks = 0;  // bit 0 Num, 1 Caps, 2 Scroll
  int lock_reads = 0;
  std::uint64_t window = 0;
  std::vector<bool> post_script;  // results of the next post_key calls; then true
  std::optional<Point> cursor = Point{0, 0};
  Point screen{1920, 1080};

  std::vector<Call> calls;
  std::vector<Post> posts;
  // Every input of every call, flattened.
  std::vector<Input> all_inputs() const;
};

class RecordingKernelDriver final : public KernelDriver {
 public:
  int send_mouse(int device, const MouseStroke& stroke) override {
    mouse.push_back({device, stroke});
    return accepted;
  }
  int send_key(int device, const KeyStroke& stroke) override {
    keys.push_back({device, stroke});
    return accepted;
  }
  int accepted = 1;
  std::vector<std::pair<int, MouseStroke>> mouse;
  std::vector<std::pair<int, KeyStroke>> keys;
};

// What the recording bus saw, shared by its targets.
struct PadLog {
  struct Entry {
    int target;      // creation number, from 1
    std::string op;  // "create", "plug_in", "wait_ready", "submit", "unplug", "release"
    PadReport report;
  };
  std::vector<Entry> entries;
  int created = 0;
  bool fail_plug_in = false;
  bool fail_ready = false;
  bool fail_submit = false;
  std::vector<Entry> of(const std::string& op) const;
};

class RecordingPadBus final : public PadBus {
 public:
  explicit RecordingPadBus(std::shared_ptr<PadLog> log) : log_(std::move(log)) {}
  base::Result<std::unique_ptr<PadTarget>> create_x360() override;

 private:
  std::shared_ptr<PadLog> log_;
};

class RecordingDisplaySettings final : public DisplaySettings {
 public:
  std::optional<DisplayMode> mode(std::uint32_t index) override {
    if (index >= modes.size()) return std::nullopt;
    return modes[index];
  }
  std::optional<DisplayMode> current() override { return current_mode; }
  std::int32_t change(std::uint32_t w, std::uint32_t h, std::uint32_t r) override {
    changes.push_back({w, h, r, 32});
    return change_result;
  }
  std::vector<DisplayMode> modes;
  std::optional<DisplayMode> current_mode;
  std::int32_t change_result = 0;
  std::vector<DisplayMode> changes;
};

}  // namespace platform::input
