#pragma once
// The host's single entry for a viewer's input. In socket mode ("Pipe" mode) each operation
// writes input records to the input helper's socket, one 16-byte record per write on the byte
// stream that the helper reassembles;
// in Direct mode it injects in this process (DirectInput, the virtual gamepads). The same object
// stores a viewer's quality requests into the in-process capture's controls. The sender has no
// lock of its own: owners keep it behind theirs (SharedInputSender) and call one operation at a
// time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "input_helper/input_event_record.h"
#include "input_helper/input_socket.h"
#include "platform/local_socket.h"

namespace virtual_gamepad {
class Gamepads;
}

namespace input_sender {

class DirectInput;

inline constexpr const char* kLogTarget = "velmora_host::input_sender";
using input_helper::kDefaultInputSocket;

// Names of the facilities in the texts that quote them.
inline constexpr const char* kSystemInputName = "XTest";
inline constexpr const char* kMouseButtonFailed = "Mouse button XTest failed: {}";
inline constexpr const char* kKeyFailed = "Key XTest failed: {}";
inline constexpr const char* kLockKeyFailed = "Lock key XTest failed: {}";
inline constexpr const char* kTextFailed = "Text XTest failed: {}";

// Decides whether the process serving the socket is the one meant; a refused peer is closed.
using PeerCheck = std::function<base::Status(const platform::local_socket::PeerCredentials&)>;

using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;

// The in-process capture's controls; the sender only stores into them. Any may be absent.
struct CaptureControls {
  SharedU32 bitrate_kbps;
  SharedU32 fps;
  SharedU32 output_width;
  SharedU32 output_height;
};

// What a Direct-mode sender injects through.
struct DirectFacilities {
  std::shared_ptr<DirectInput> input;
  std::shared_ptr<virtual_gamepad::Gamepads> gamepads;
};

// A wait between attempts; false when the wait was cut short because the caller is stopping.
using Sleep = std::function<bool(std::chrono::milliseconds)>;
// The real 500 ms wait.
bool sleep_for(std::chrono::milliseconds d);

class InputSender {
 public:
  enum class Mode { Pipe, Direct };

  // Socket mode without controls, as the capture receiver builds it. Only root may serve the
  // socket unless `check` says otherwise.
  explicit InputSender(std::filesystem::path socket_path, PeerCheck check = {});
  ~InputSender();
  InputSender(InputSender&&) = default;
  InputSender& operator=(InputSender&&) = default;

  // The default socket with the capture's bitrate, frame rate and output height (and width).
  static InputSender new_pipe(SharedU32 bitrate, SharedU32 fps, SharedU32 output_height,
                              std::filesystem::path socket_path = {}, PeerCheck check = {});
  static InputSender new_pipe_exact(SharedU32 bitrate, SharedU32 fps, SharedU32 output_width, SharedU32 output_height,
                                    std::filesystem::path socket_path = {}, PeerCheck check = {});
  // Direct mode; `parts` empty: the process's backends and pads. Logs which driver it uses.
  static InputSender new_direct(SharedU32 bitrate, SharedU32 fps, SharedU32 output_height, DirectFacilities parts = {});
  static InputSender new_direct_exact(SharedU32 bitrate, SharedU32 fps, SharedU32 output_width, SharedU32 output_height,
                                      DirectFacilities parts = {});

  Mode mode() const { return mode_; }
  const std::string& pipe_name() const { return name_; }
  bool connected() const { return connected_->load(); }
  std::shared_ptr<std::atomic<bool>> connected_flag() const { return connected_; }
  const CaptureControls& controls() const { return controls_; }

  // ---- Socket mode ----

  // Up to `attempts` opens 500 ms apart (`sleep` waits, also after the last one). Errors:
  // "connect() called on Direct-mode InputSender", "Failed to connect to input pipe after {} attempts".
  base::Status connect(std::uint64_t attempts, const Sleep& sleep = sleep_for);
  // Attempt number `attempt` (from 1) of a connect: one open of the socket, no wait. Logs the
  // not-found line on attempts 1, 6, 11, ... and any other failure on every attempt.
  base::Status connect_attempt(std::uint64_t attempt);
  // The open of an attempt without touching a sender, so it can run outside the owner's lock.
  static base::Result<platform::local_socket::Connection> open_socket(const std::filesystem::path& path,
                                                                      const PeerCheck& check, const std::string& name,
                                                                      std::uint64_t attempt);
  // Takes a connection opened by open_socket; logs the connected lines.
  void install(platform::local_socket::Connection conn, std::uint64_t attempt);
  // Closes the connection if there is one and clears `connected`.
  void disconnect();
  // Ends both directions of the connection, from any thread: a write blocked in another thread
  // then fails at once. The connection stays until disconnect() or the sender goes.
  void interrupt();
  // One record as one message. A failure clears `connected` and keeps the connection.
  base::Status send_pipe_event(const input_helper::InputEventRecord& record);
  base::Status send(const input_helper::InputEventRecord& record) { return send_pipe_event(record); }

  const std::filesystem::path& socket_path() const { return path_; }
  const PeerCheck& peer_check() const { return check_; }

  // ---- Operations ----
  base::Status send_mouse_move_absolute(std::int32_t x, std::int32_t y);
  base::Status send_mouse_button(std::uint8_t button, bool pressed);
  base::Status send_scroll(std::int32_t dx, std::int32_t dy);
  base::Status send_key(std::uint32_t code, bool pressed);
  base::Status send_text(const std::string& text);
  base::Status send_screen_size(std::int32_t width, std::int32_t height);
  base::Status sync_lock_keys(std::uint32_t states, std::uint32_t mask);
  base::Status send_quality(std::int32_t bitrate_kbps, std::int32_t fps);
  base::Status request_output_height(std::int32_t height);
  base::Status request_exact_output(std::int32_t width, std::int32_t height);
  base::Status send_gamepad_button(std::uint32_t pad, std::uint32_t index, bool pressed);
  base::Status send_gamepad_axis(std::uint32_t pad, std::uint32_t axis, float value);
  base::Status connect_gamepad(std::uint32_t pad);
  base::Status disconnect_gamepad(std::uint32_t pad);
  base::Status release_all_gamepads();

 private:
  InputSender() = default;
  static InputSender make_pipe(CaptureControls controls, std::filesystem::path socket_path, PeerCheck check);
  static InputSender make_direct(CaptureControls controls, DirectFacilities parts);

  Mode mode_ = Mode::Pipe;
  std::filesystem::path path_;
  std::string name_;
  PeerCheck check_;
  std::optional<platform::local_socket::Connection> conn_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  CaptureControls controls_;
  DirectFacilities direct_;
};

// Why the input path in place cannot reach the session's display, as its owner found when it
// set the path up; empty when it can. The helper answers nothing, so this is all a viewer's
// refused input has to say for itself.
void set_display_problem(std::string why);
// Called before a viewer's input is injected: the first after a reason was set logs it once at
// WARN, "Viewer input cannot reach the display: {}".
void tell_display_problem();

// A sender with the lock its users share.
struct SharedInputSender {
  explicit SharedInputSender(InputSender s) : sender(std::move(s)) {}
  std::mutex mu;
  InputSender sender;
};

// The sender of an in-process capture, built once the input helper was launched without a
// channel id: socket mode (exact when `controls` has a width) after a 500 ms wait and 4 connect
// attempts, else Direct mode with the same controls. The caller installs it afterwards, so no
// input handler ever waits for this connect.
InputSender build_capture_sender(const CaptureControls& controls, const Sleep& sleep = sleep_for,
                                 std::filesystem::path socket_path = {}, PeerCheck check = {},
                                 DirectFacilities direct = {});

// Up to `attempts` attempts 500 ms apart for a sender others use meanwhile. Each open runs
// outside the lock; the lock is taken only to see whether the sender is connected and to
// install a new connection, so no user of the sender ever waits for a connect. `keep_going` is
// asked before every attempt. Errors: "Failed to connect to input pipe after {} attempts", or
// "Connection stopped" when `keep_going` said no or a wait was cut short.
base::Status connect_shared(SharedInputSender& shared, std::uint32_t attempts, const Sleep& sleep,
                            const std::function<bool()>& keep_going);

}  // namespace input_sender
