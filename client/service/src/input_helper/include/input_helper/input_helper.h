#pragma once
// The input helper velmora-input: one thread that serves the input socket and injects every
// record it reads, through the uinput devices, XTest, and the virtual pads. Its members are
// built here so that tests can run them against recording backends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "input_helper/input_event_record.h"
#include "platform/input/kernel_driver.h"
#include "platform/input/pad_bus.h"
#include "platform/input/system_input.h"
#include "platform/local_socket.h"
#include "virtual_gamepad/virtual_gamepad.h"

namespace input_helper {

// ---- Log file ----

inline constexpr const char* kLogFileName = "input_helper.log";

// "[YYYY-MM-DD HH:MM:SS.mmm] [INPUT] " + text + "\n", in local time, milliseconds cut.
std::string format_log_line(std::chrono::system_clock::time_point at, std::string_view text);
// Appends one line to `path` (never through a link; only a regular file), and a trimmed copy to
// standard error. A line that cannot be written is lost.
void write_log_line(const std::filesystem::path& path, std::string_view text);
// The process's log path, set once by the start-up; empty until then.
void set_log_path(std::filesystem::path path);
const std::filesystem::path& log_path();
// Writes to the process's log path; nothing while it is unset.
void log(std::string_view text);

// ---- Command line and names ----

struct Names {
  std::string socket;  // in the runtime folder
  std::string lock;    // single-instance lock file in the runtime folder
};

// No argument, or "--channel" and 32 hexadecimal digits (made lower case).
base::Result<std::optional<std::string>> parse_command_line(std::span<const std::string> args);
Names names_for(const std::optional<std::string>& channel);

// ---- Single instance ----

enum class InstanceOutcome { acquired, took_over, busy, failed };
struct InstanceLock {
  InstanceOutcome outcome = InstanceOutcome::failed;
  int fd = -1;        // kept open (and locked) for the life of the process
  std::string error;  // for failed
};
// Takes the flock of `path`, waiting up to `wait`. A pid record left by a holder that is gone
// means it ended without letting go: took_over.
InstanceLock acquire_instance(const std::filesystem::path& path, std::chrono::milliseconds wait);

// ---- Injection ----

// Opens the session's display for injection; called again to follow the display.
using SystemOpener = std::function<base::Result<std::unique_ptr<platform::input::SystemInput>>()>;

class Injector {
 public:
  Injector(SystemOpener opener, std::unique_ptr<platform::input::KernelDriver> driver);

  // Opens the display anew and makes it the current one. Its handle (a number that changes with
  // every successful open), or 0 when opening failed (logged).
  std::uint64_t sync_input_desktop();
  std::uint64_t current_desktop() const { return current_; }
  void set_current_desktop(std::uint64_t v) { current_ = v; }
  bool has_driver() const { return driver_ != nullptr; }
  platform::input::SystemInput* system() { return system_.get(); }

  bool inject_mouse_move(std::int32_t x, std::int32_t y);
  bool inject_mouse_button(std::uint32_t button, bool pressed);
  bool inject_wheel(std::int32_t horizontal, std::int32_t vertical);
  bool inject_key(std::uint32_t code, bool pressed);
  bool inject_text_unit(std::uint16_t unit);
  bool sync_lock_keys(std::uint32_t wanted, std::uint32_t mask);

  // The common step: all items in one call, one re-sync and retry when nothing went in.
  std::uint32_t send_input_resynced(std::span<const platform::input::Input> items);

  // Start-up self-tests; the label of the selected method.
  std::string self_test();

  // Fallbacks of mouse moves and buttons so far (process-wide, never reset).
  static std::uint32_t failure_log_count();
  static void reset_failure_log_count_for_tests();

 private:
  std::uint32_t send(std::span<const platform::input::Input> items);
  // The single-key call; false when there is no display to make it on.
  bool legacy_key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags);
  void legacy_mouse(std::uint32_t flags, std::int32_t x, std::int32_t y, std::int32_t data);
  std::string last_error();

  SystemOpener opener_;
  std::unique_ptr<platform::input::KernelDriver> driver_;
  std::unique_ptr<platform::input::SystemInput> system_;
  std::uint64_t current_ = 0;
  std::uint64_t opens_ = 0;
};

// ---- Virtual gamepads ----

// The helper's face on the process's pad map (virtual_gamepad::Gamepads): bool results, a
// report the pad refuses still counts as sent, and the connect and disconnect requests are logged.
class Gamepads {
 public:
  // `bus` absent: every connect, button and axis record fails.
  explicit Gamepads(std::shared_ptr<platform::input::PadBus> bus);

  bool connect_gamepad(std::uint32_t pad);
  bool set_gamepad_button(std::uint16_t pad, std::uint16_t button, bool pressed);
  bool set_gamepad_axis(std::uint16_t pad, std::uint16_t axis, float value);
  bool handle_gamepad_connect(std::uint32_t pad);
  bool disconnect_gamepad(std::uint32_t pad);
  bool unplug_all_gamepads();

  std::size_t size();
  std::optional<platform::input::PadReport> report(std::uint32_t pad);

 private:
  virtual_gamepad::Gamepads pads_;
};

// The stored value of axis `axis` for `v`: sticks clamp to -1..1 times 32767, triggers to 0..1
// times 255, truncated; NaN is 0.
std::int32_t axis_value(std::uint32_t axis, float v);

// ---- Records ----

// Cuts the byte stream into 16-byte records, whatever the reads' sizes. After a bad magic it
// drops bytes up to the next place the magic could start, so one short read costs one record.
class RecordAssembler {
 public:
  // Appends `bytes`; every whole record with a good magic goes to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<InputEventRecord>& out);
  std::size_t pending() const { return used_; }

 private:
  void resync();
  std::uint8_t buf_[kInputRecordSize] = {};
  std::size_t used_ = 0;
};

// Handles the records of one connection and keeps its counters.
class Dispatcher {
 public:
  Dispatcher(Injector& injector, Gamepads& pads) : injector_(injector), pads_(pads) {}
  void handle(const InputEventRecord& r);
  std::uint64_t total() const { return total_; }
  std::uint64_t failed() const { return failed_; }

 private:
  bool run(const InputEventRecord& r);
  Injector& injector_;
  Gamepads& pads_;
  std::uint64_t total_ = 0;
  std::uint64_t failed_ = 0;
  std::uint32_t lines_ = 0;
};

// ---- Socket server ----

// Serves the socket `path` (stream, root peers only): waits for a client and handles its records
// until it goes. The listener is kept between rounds. Errors: the socket could not be served.
class PipeServer {
 public:
  explicit PipeServer(std::filesystem::path path) : path_(std::move(path)) {}
  base::Status run_once(Injector& injector, Gamepads& pads, const platform::local_socket::Canceller* cancel = nullptr);

 private:
  std::filesystem::path path_;
  platform::local_socket::Server server_;
};

// The whole program: args after the program name. Returns the exit code (only before serving).
int main(std::span<const std::string> args);

}  // namespace input_helper
