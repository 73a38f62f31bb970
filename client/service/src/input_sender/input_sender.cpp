#include "input_sender/input_sender.h"

#include <fmt/format.h>

#include <thread>

#include "input_sender/direct_input.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "virtual_gamepad/virtual_gamepad.h"

namespace input_sender {

namespace ls = platform::local_socket;
using input_helper::InputEventRecord;

namespace {

PeerCheck root_only() {
  return [](const ls::PeerCredentials& peer) -> base::Status {
    if (peer.uid != 0) return base::Err(fmt::format("peer uid {} is not root", peer.uid));
    return base::ok();
  };
}

}  // namespace

namespace {

std::mutex g_display_problem_mu;
std::string g_display_problem;
// Set while a reason is new and not told yet.
std::atomic<bool> g_display_problem_untold{false};

}  // namespace

void set_display_problem(std::string why) {
  std::lock_guard lock(g_display_problem_mu);
  g_display_problem_untold = !why.empty();
  g_display_problem = std::move(why);
}

// Every event is refused alike while the reason stands: the first says why.
void tell_display_problem() {
  if (!g_display_problem_untold.exchange(false)) return;
  std::lock_guard lock(g_display_problem_mu);
  if (!g_display_problem.empty()) VLOG_WARN(kLogTarget, "Viewer input cannot reach the display: {}", g_display_problem);
}

bool sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

InputSender::InputSender(std::filesystem::path socket_path, PeerCheck check)
    : mode_(Mode::Pipe), path_(std::move(socket_path)), name_(path_.string()), check_(std::move(check)) {
  if (!check_) check_ = root_only();
}

InputSender::~InputSender() {
  if (connected_) disconnect();
}

InputSender InputSender::make_pipe(CaptureControls controls, std::filesystem::path socket_path, PeerCheck check) {
  if (socket_path.empty()) socket_path = platform::runtime_path(kDefaultInputSocket);
  InputSender s(std::move(socket_path), std::move(check));
  s.controls_ = std::move(controls);
  return s;
}

InputSender InputSender::new_pipe(SharedU32 bitrate, SharedU32 fps, SharedU32 output_height,
                                  std::filesystem::path socket_path, PeerCheck check) {
  return make_pipe({std::move(bitrate), std::move(fps), nullptr, std::move(output_height)}, std::move(socket_path),
                   std::move(check));
}

InputSender InputSender::new_pipe_exact(SharedU32 bitrate, SharedU32 fps, SharedU32 output_width,
                                        SharedU32 output_height, std::filesystem::path socket_path, PeerCheck check) {
  return make_pipe({std::move(bitrate), std::move(fps), std::move(output_width), std::move(output_height)},
                   std::move(socket_path), std::move(check));
}

InputSender InputSender::make_direct(CaptureControls controls, DirectFacilities parts) {
  if (!parts.input) {
    const auto& b = process_backends();
    parts.input = std::make_shared<DirectInput>(b.system, b.driver);
  }
  if (!parts.gamepads) parts.gamepads = virtual_gamepad::process_gamepads();
  if (parts.input->has_driver()) {
    VLOG_INFO(kLogTarget, "[InputSender] Direct mode: uinput driver loaded (kernel-level input)");
  } else {
    VLOG_INFO(kLogTarget, "[InputSender] Direct mode: uinput unavailable, using XTest");
  }
  InputSender s;
  s.mode_ = Mode::Direct;
  s.controls_ = std::move(controls);
  s.direct_ = std::move(parts);
  return s;
}

InputSender InputSender::new_direct(SharedU32 bitrate, SharedU32 fps, SharedU32 output_height, DirectFacilities parts) {
  return make_direct({std::move(bitrate), std::move(fps), nullptr, std::move(output_height)}, std::move(parts));
}

InputSender InputSender::new_direct_exact(SharedU32 bitrate, SharedU32 fps, SharedU32 output_width,
                                          SharedU32 output_height, DirectFacilities parts) {
  return make_direct({std::move(bitrate), std::move(fps), std::move(output_width), std::move(output_height)},
                     std::move(parts));
}

// ---- Socket mode ----

base::Result<ls::Connection> InputSender::open_socket(const std::filesystem::path& path, const PeerCheck& check,
                                                      const std::string& name, std::uint64_t attempt) {
  auto conn = ls::connect(path, input_helper::kInputSocketKind);
  if (!conn) {
    if (conn.kind() == base::ErrorKind::not_found) {
      if ((attempt - 1) % 5 == 0)
        VLOG_INFO(kLogTarget, "[InputSender] Pipe not found yet (attempt {}), waiting...", attempt);
    } else {
      VLOG_WARN(kLogTarget, "[InputSender] Failed to connect (attempt {}): {} (code: Some({}))", attempt, conn.error(),
                conn.os_code());
    }
    return conn.err();
  }
  auto peer = conn->peer_credentials();
  base::Status trusted = peer ? (check ? check(*peer) : root_only()(*peer)) : base::Status(peer.err());
  if (!trusted) {
    VLOG_WARN(kLogTarget, "Refusing input socket {}: {}", name, trusted.error());
    return trusted.err();
  }
  return std::move(*conn);
}

void InputSender::install(ls::Connection conn, std::uint64_t attempt) {
  // The input helper serves a byte stream: each record is one 16-byte write and the helper
  // reassembles, so there is no message mode to have.
  if (conn.kind() == ls::Kind::seqpacket)
    VLOG_INFO(kLogTarget, "[InputSender] Message mode enabled for atomic delivery");
  else
    VLOG_WARN(kLogTarget, "[InputSender] Failed to set message mode, continuing with byte mode");
  conn_.emplace(std::move(conn));
  connected_->store(true);
  VLOG_INFO(kLogTarget, "[InputSender] ✓✓✓ CONNECTED to input pipe after {} attempts!", attempt);
}

base::Status InputSender::connect_attempt(std::uint64_t attempt) {
  auto conn = open_socket(path_, check_, name_, attempt);
  if (!conn) return conn.err();
  install(std::move(*conn), attempt);
  return base::ok();
}

base::Status InputSender::connect(std::uint64_t attempts, const Sleep& sleep) {
  if (mode_ == Mode::Direct) return base::Err("connect() called on Direct-mode InputSender");
  VLOG_INFO(kLogTarget, "[InputSender] Attempting to connect to input pipe: {}", name_);
  for (std::uint64_t k = 1; k <= attempts; ++k) {
    if (k > 1 && (k - 1) % 5 == 0) VLOG_INFO(kLogTarget, "[InputSender] Connection attempt {} of {}...", k, attempts);
    auto conn = open_socket(path_, check_, name_, k);
    if (conn) {
      install(std::move(*conn), k);
      return base::ok();
    }
    if (sleep) sleep(std::chrono::milliseconds(500));
  }
  VLOG_ERROR(kLogTarget, "[InputSender] FAILED to connect to input pipe after {} attempts!", attempts);
  return base::Err(fmt::format("Failed to connect to input pipe after {} attempts", attempts));
}

void InputSender::disconnect() {
  conn_.reset();
  connected_->store(false);
}

void InputSender::interrupt() {
  if (conn_) conn_->shutdown();
}

base::Status InputSender::send_pipe_event(const InputEventRecord& record) {
  if (mode_ == Mode::Direct) return base::Err("send_pipe_event called on Direct InputSender");
  if (!conn_) return base::Err("Input pipe not connected");
  auto bytes = input_helper::encode(record);
  auto st = conn_->write_all(bytes);
  if (!st) {
    connected_->store(false);
    return base::Err("Failed to write to input pipe");
  }
  return base::ok();
}

// ---- Operations ----

base::Status InputSender::send_mouse_move_absolute(std::int32_t x, std::int32_t y) {
  if (mode_ == Mode::Direct) return direct_.input->mouse_move(x, y);
  return send_pipe_event(InputEventRecord::mouse_move_abs(x, y));
}

base::Status InputSender::send_mouse_button(std::uint8_t button, bool pressed) {
  if (mode_ == Mode::Direct) return direct_.input->mouse_button(button, pressed);
  return send_pipe_event(InputEventRecord::mouse_button(button, pressed));
}

base::Status InputSender::send_scroll(std::int32_t dx, std::int32_t dy) {
  if (mode_ == Mode::Direct) return direct_.input->scroll(dx, dy);
  return send_pipe_event(InputEventRecord::wheel(dx, dy));
}

base::Status InputSender::send_key(std::uint32_t code, bool pressed) {
  if (mode_ == Mode::Direct) return direct_.input->key(code, pressed);
  auto record = InputEventRecord::key(code, pressed);
  if (!record) return base::ok();
  return send_pipe_event(*record);
}

base::Status InputSender::send_text(const std::string& text) {
  if (mode_ == Mode::Direct) return direct_.input->text(text);
  for (const auto& r : InputEventRecord::text(text)) {
    auto st = send_pipe_event(r);
    if (!st) return st;
  }
  return base::ok();
}

base::Status InputSender::send_screen_size(std::int32_t width, std::int32_t height) {
  if (mode_ == Mode::Direct) {
    VLOG_DEBUG(kLogTarget, "Direct mode: screen size hint {}x{} (capture uses native res)", width, height);
    return base::ok();
  }
  return send_pipe_event(InputEventRecord::screen_size(width, height));
}

base::Status InputSender::sync_lock_keys(std::uint32_t states, std::uint32_t mask) {
  if (mode_ == Mode::Direct) return direct_.input->sync_lock_keys(states, mask);
  return send_pipe_event(InputEventRecord::lock_keys(states, mask));
}

base::Status InputSender::send_quality(std::int32_t bitrate_kbps, std::int32_t fps) {
  if (controls_.bitrate_kbps && controls_.fps) {
    VLOG_INFO(kLogTarget, "Direct capture quality update: bitrate={}kbps, fps={}", bitrate_kbps, fps);
    if (bitrate_kbps >= 1) controls_.bitrate_kbps->store(static_cast<std::uint32_t>(bitrate_kbps));
    if (fps >= 1) controls_.fps->store(static_cast<std::uint32_t>(fps));
    return base::ok();
  }
  if (mode_ == Mode::Direct) return base::ok();
  VLOG_INFO(kLogTarget, "Sending quality settings: bitrate={}kbps, fps={}", bitrate_kbps, fps);
  return send_pipe_event(InputEventRecord::quality(bitrate_kbps, fps));
}

base::Status InputSender::request_output_height(std::int32_t height) {
  if (!controls_.output_height) return base::ok();
  VLOG_INFO(kLogTarget, "Direct capture output-height request: {}p", height);
  controls_.output_height->store(height < 1 ? 0u : static_cast<std::uint32_t>(height));
  return base::ok();
}

base::Status InputSender::request_exact_output(std::int32_t width, std::int32_t height) {
  if (!controls_.output_width || !controls_.output_height)
    return base::Err("Adaptive output dimensions are unavailable for this capture");
  if (width < 1 || height < 1) return base::Err("Adaptive output dimensions must be positive");
  VLOG_INFO(kLogTarget, "Direct capture exact output request: {}x{}", width, height);
  controls_.output_width->store(static_cast<std::uint32_t>(width));
  controls_.output_height->store(static_cast<std::uint32_t>(height));
  return base::ok();
}

base::Status InputSender::send_gamepad_button(std::uint32_t pad, std::uint32_t index, bool pressed) {
  if (mode_ == Mode::Direct) return direct_.gamepads->button(pad, index, pressed);
  return send_pipe_event(InputEventRecord::gamepad_button(pad, index, pressed));
}

base::Status InputSender::send_gamepad_axis(std::uint32_t pad, std::uint32_t axis, float value) {
  if (mode_ == Mode::Direct) return direct_.gamepads->axis(pad, axis, value);
  return send_pipe_event(InputEventRecord::gamepad_axis(pad, axis, value));
}

base::Status InputSender::connect_gamepad(std::uint32_t pad) {
  if (mode_ == Mode::Direct) return direct_.gamepads->connect(pad);
  return send_pipe_event(InputEventRecord::gamepad_connect(pad));
}

base::Status InputSender::disconnect_gamepad(std::uint32_t pad) {
  if (mode_ == Mode::Direct) return direct_.gamepads->disconnect(pad);
  return send_pipe_event(InputEventRecord::gamepad_disconnect(pad));
}

base::Status InputSender::release_all_gamepads() {
  if (mode_ == Mode::Direct) return direct_.gamepads->release_all();
  return send_pipe_event(InputEventRecord::gamepad_unplug_all());
}

InputSender build_capture_sender(const CaptureControls& c, const Sleep& sleep, std::filesystem::path socket_path,
                                 PeerCheck check, DirectFacilities direct) {
  bool exact = c.output_width != nullptr;
  auto pipe =
      exact ? InputSender::new_pipe_exact(c.bitrate_kbps, c.fps, c.output_width, c.output_height,
                                          std::move(socket_path), std::move(check))
            : InputSender::new_pipe(c.bitrate_kbps, c.fps, c.output_height, std::move(socket_path), std::move(check));
  if (sleep) sleep(std::chrono::milliseconds(500));
  if (pipe.connect(4, sleep)) return pipe;
  VLOG_WARN(kLogTarget, "Privileged input helper unavailable; falling back to direct input");
  return exact
             ? InputSender::new_direct_exact(c.bitrate_kbps, c.fps, c.output_width, c.output_height, std::move(direct))
             : InputSender::new_direct(c.bitrate_kbps, c.fps, c.output_height, std::move(direct));
}

base::Status connect_shared(SharedInputSender& shared, std::uint32_t attempts, const Sleep& sleep,
                            const std::function<bool()>& keep_going) {
  std::filesystem::path path;
  PeerCheck check;
  std::string name;
  {
    std::lock_guard lock(shared.mu);
    if (shared.sender.mode() == InputSender::Mode::Direct)
      return base::Err("connect() called on Direct-mode InputSender");
    path = shared.sender.socket_path();
    check = shared.sender.peer_check();
    name = shared.sender.pipe_name();
  }
  VLOG_INFO(kLogTarget, "[InputSender] Attempting to connect to input pipe: {}", name);
  for (std::uint32_t k = 1; k <= attempts; ++k) {
    if (!keep_going()) return base::Err("Connection stopped");
    if (k > 1 && (k - 1) % 5 == 0) VLOG_INFO(kLogTarget, "[InputSender] Connection attempt {} of {}...", k, attempts);
    {
      std::lock_guard lock(shared.mu);
      if (shared.sender.connected()) return base::ok();
    }
    auto conn = InputSender::open_socket(path, check, name, k);  // outside the lock
    if (conn) {
      std::lock_guard lock(shared.mu);
      if (!shared.sender.connected()) shared.sender.install(std::move(*conn), k);
      return base::ok();
    }
    if (!sleep(std::chrono::milliseconds(500))) return base::Err("Connection stopped");
  }
  VLOG_ERROR(kLogTarget, "[InputSender] FAILED to connect to input pipe after {} attempts!", attempts);
  return base::Err(fmt::format("Failed to connect to input pipe after {} attempts", attempts));
}

}  // namespace input_sender
