#include "capture_helper/control.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <thread>

#include "base/byte_order.h"

#include "input_helper/input_event_record.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace capture_helper {

namespace ls = platform::local_socket;
namespace pin = platform::input;
using std::chrono::milliseconds;

namespace {

std::atomic<std::uint64_t> g_mouse_moves{0};

// Keyboard usages 0x04..0x2C to set-1 codes.
constexpr std::array<std::uint16_t, 41> kUsageToScan = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31,
    0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x1C, 0x01, 0x0E, 0x0F, 0x39};

std::uint32_t send(const ControlEnv& env, std::initializer_list<pin::Input> inputs) {
  if (!env.input) return 0;
  return env.input->send_input(std::span<const pin::Input>(inputs.begin(), inputs.size()));
}

bool forward(const ControlEnv& env, std::uint8_t type, std::int32_t p1, std::int32_t p2) {
  return env.helper != nullptr && env.helper->send(type, p1, p2);
}

void handle(const input_helper::InputEventRecord& r, const Cells& cells, const ControlEnv& env) {
  using T = input_helper::InputEventType;
  const std::int32_t p1 = r.param1, p2 = r.param2;
  switch (static_cast<T>(r.event_type)) {
    case T::MouseMoveAbs: {
      const std::uint32_t w = cells.screen_width->load(), h = cells.screen_height->load();
      const std::int64_t dw = w < 2 ? 1 : w, dh = h < 2 ? 1 : h;
      const auto nx = static_cast<std::int32_t>(static_cast<std::int64_t>(p1) * 65535 / dw);
      const auto ny = static_cast<std::int32_t>(static_cast<std::int64_t>(p2) * 65535 / dh);
      const auto n = g_mouse_moves.fetch_add(1);
      if (n % 120 == 0) VLOG_INFO(kTarget, "Mouse move #{}, screen {}x{}", n, w, h);
      const auto sent = send(env, {pin::MouseInput{nx, ny, 0, pin::kMouseMove | pin::kMouseAbsolute}});
      if (sent == 0 && forward(env, 1, nx, ny)) return;
      if (n % 120 == 0) VLOG_INFO(kTarget, "SendInput result: {} (0 means failure)", sent);
      return;
    }
    case T::MouseButton: {
      const bool pressed = p2 != 0;
      const auto b = static_cast<std::uint8_t>(p1 & 0xFF);
      VLOG_INFO(kTarget, "[INPUT] >>> BUTTON EVENT: button={}, pressed={}", p1, pressed);
      if (b > 4) return;
      static constexpr std::uint32_t kDown[] = {pin::kMouseLeftDown, pin::kMouseRightDown, pin::kMouseMiddleDown,
                                                pin::kMouseXDown, pin::kMouseXDown};
      static constexpr std::uint32_t kUp[] = {pin::kMouseLeftUp, pin::kMouseRightUp, pin::kMouseMiddleUp,
                                              pin::kMouseXUp, pin::kMouseXUp};
      const std::uint32_t data = b == 3 ? 1 : b == 4 ? 2 : 0;
      const auto sent = send(env, {pin::MouseInput{0, 0, data, pressed ? kDown[b] : kUp[b]}});
      if (sent != 0) {
        VLOG_INFO(kTarget, "Direct SendInput success: {} events injected", sent);
        return;
      }
      VLOG_WARN(kTarget, "Direct SendInput failed! Error: {}", env.input ? env.input->last_error() : "no display");
      VLOG_INFO(kTarget, "Trying input_helper as fallback for access denied error...");
      if (forward(env, 2, b, pressed ? 1 : 0))
        VLOG_INFO(kTarget, "Mouse button sent via input_helper fallback");
      else
        VLOG_WARN(kTarget, "Input helper fallback also failed");
      return;
    }
    case T::Wheel: {
      VLOG_INFO(kTarget, "[INPUT] >>> WHEEL EVENT: dx={}, dy={}", p1, p2);
      if (p2 != 0) {
        const auto v = wheel_data(p2, true);
        if (send(env, {pin::MouseInput{0, 0, static_cast<std::uint32_t>(v), pin::kMouseWheel}}) == 0)
          (void)forward(env, 3, 0, v);
      }
      if (p1 != 0) {
        const auto h = wheel_data(p1, false);
        (void)send(env, {pin::MouseInput{0, 0, static_cast<std::uint32_t>(h), pin::kMouseHWheel}});
      }
      return;
    }
    case T::Key: {
      // Which key is never logged: only that one was handled.
      const bool pressed = p2 != 0;
      const auto sc = derive_scan_code(static_cast<std::uint32_t>(p1));
      if (sc.scan == input_helper::kHangulCode || sc.scan == input_helper::kHanjaCode) {
        if (!pressed) return;
        const bool hangul = sc.scan == input_helper::kHangulCode;
        const std::uint16_t vk = hangul ? pin::kVkHangul : pin::kVkHanja;
        const std::uint16_t scan = hangul ? 0xF2 : 0xF1;
        const auto n = send(env, {pin::KeyInput{vk, scan, 0}, pin::KeyInput{vk, scan, pin::kKeyUp}});
        if (n == 1 && send(env, {pin::KeyInput{vk, scan, pin::kKeyUp}}) != 1 && env.input)
          env.input->key_event(vk, scan, pin::kKeyUp);
        if (n == 0) (void)forward(env, 4, sc.scan, 1);
        return;
      }
      std::uint32_t flags = pin::kKeyScanCode;
      if (sc.extended) flags |= pin::kKeyExtended;
      if (!pressed) flags |= pin::kKeyUp;
      if (send(env, {pin::KeyInput{0, sc.scan, flags}}) != 0) return;
      VLOG_WARN(kTarget, "Direct SendInput for key failed! Error: {}", env.input ? env.input->last_error() : "no display");
      if (forward(env, 4, sc.scan | (sc.extended ? 0x10000 : 0), pressed ? 1 : 0))
        VLOG_INFO(kTarget, "Key sent via input_helper fallback");
      return;
    }
    case T::ScreenSize:
      if (p1 > 0 && p2 > 0) {
        cells.screen_width->store(static_cast<std::uint32_t>(p1));
        cells.screen_height->store(static_cast<std::uint32_t>(p2));
        VLOG_INFO(kTarget, "[INPUT] Screen size updated: {}x{}", p1, p2);
      }
      return;
    case T::Text: {
      // The character is never logged.
      VLOG_INFO(kTarget, "[INPUT] >>> TEXT EVENT");
      const auto unit = static_cast<std::uint16_t>(p1 & 0xFFFF);
      (void)send(env, {pin::KeyInput{0, unit, pin::kKeyUnicode}, pin::KeyInput{0, unit, pin::kKeyUnicode | pin::kKeyUp}});
      return;
    }
    case T::Quality:
      if (p1 > 0) {
        // Held to the command line's range, so that the encoder is never asked for more.
        const auto kbps = static_cast<std::uint32_t>(std::min<std::int64_t>(p1, kMaxBitrateKbps));
        cells.target_bitrate_kbps->store(kbps);
        VLOG_INFO(kTarget, "[INPUT] >>> QUALITY EVENT: bitrate={}kbps", kbps);
      }
      if (p2 > 0) {
        cells.target_fps->store(static_cast<std::uint32_t>(p2));
        VLOG_INFO(kTarget, "[INPUT] >>> QUALITY EVENT: fps={}", p2);
      }
      return;
    case T::ForceIdr:
      cells.force_idr->store(true);
      VLOG_DEBUG(kTarget, "[INPUT] Force-IDR requested");
      return;
    default:
      VLOG_WARN(kTarget, "[INPUT] Unknown input event type: {}", r.event_type);
      return;
  }
}

}  // namespace

ScanCode derive_scan_code(std::uint32_t k) {
  std::uint32_t c = k;
  if (k >= 0x70000) {
    const std::uint32_t u = k & 0xFFFF;
    c = (u >= 0x04 && u <= 0x2C) ? kUsageToScan[u - 0x04] : u;
  }
  const bool ext = c >= 0xE000;
  return {static_cast<std::uint16_t>(ext ? (c & 0xFF) : c), ext};
}

std::int32_t wheel_data(std::int32_t delta, bool vertical) {
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(vertical ? -120 : 120) *
                                                 static_cast<std::uint32_t>(delta));
  return product / 100;
}

bool peer_is_root(const ls::Connection& c) {
  auto cred = c.peer_credentials();
  return cred && cred->uid == 0;
}

InputHelperSlot::InputHelperSlot(std::string socket_path) : path_(std::move(socket_path)) {
  now = [] { return base::Clock::steady_now(); };
  accept_peer = [](const ls::PeerCredentials& p) { return p.uid == 0; };
}

bool InputHelperSlot::send(std::uint8_t type, std::int32_t p1, std::int32_t p2) {
  std::lock_guard lock(mu_);
  if (!conn_) {
    const auto t = now();
    if (!last_attempt_ || t - *last_attempt_ >= std::chrono::seconds(1)) {
      last_attempt_ = t;
      VLOG_INFO(kTarget, "Attempting to reconnect to input helper pipe...");
      auto c = ls::connect(path_, ls::Kind::seqpacket);
      bool good = false;
      if (c) {
        auto cred = c->peer_credentials();
        good = cred && accept_peer(*cred);
      }
      if (good) {
        conn_ = std::move(*c);
        VLOG_INFO(kTarget, "Reconnected to input helper pipe");
      } else {
        VLOG_DEBUG(kTarget, "Failed to reconnect to input helper pipe");
      }
    }
  }
  if (!conn_) {
    VLOG_DEBUG(kTarget, "send_to_input_helper: pipe is None");
    return false;
  }
  input_helper::InputEventRecord r;
  r.event_type = type;
  r.param1 = p1;
  r.param2 = p2;
  const auto bytes = input_helper::encode(r);
  auto w = conn_->write_all(bytes);
  if (w) return true;
  VLOG_WARN(kTarget, "send_to_input_helper WriteFile failed: type={}, err={}", type, w.error());
  conn_.reset();
  return false;
}

bool InputHelperSlot::close() {
  std::lock_guard lock(mu_);
  if (!conn_) return false;
  conn_.reset();
  return true;
}

base::Status process_input_messages(ls::Connection& conn, const Cells& cells, const ControlEnv& env,
                                    const ls::Canceller* cancel) {
  VLOG_INFO(kTarget, "[INPUT] Starting message processing loop (message mode)");
  std::uint64_t events = 0;
  std::uint32_t bad = 0;
  std::array<std::uint8_t, input_helper::kInputRecordSize> buf{};
  while (cells.running->load()) {
    auto n = conn.read_some(buf, {.cancel = cancel});
    if (!n) {
      if (cancel && cancel->cancelled()) break;
      return base::Err("Input pipe disconnected");
    }
    if (*n == 0) return base::Err("Input pipe disconnected");
    if (*n < buf.size()) {
      if (++bad <= 5)
        VLOG_WARN(kTarget, "[INPUT] Unexpected message size: {} bytes (expected {})", *n, input_helper::kInputRecordSize);
      continue;
    }
    const std::uint32_t magic = base::load_le<std::uint32_t>(buf.data());
    if (magic != input_helper::kInputMagic) {
      if (++bad <= 5) VLOG_WARN(kTarget, "[INPUT] Invalid magic: 0x{:X} (expected 0x{:X})", magic, input_helper::kInputMagic);
      continue;
    }
    if (bad > 0) {
      VLOG_INFO(kTarget, "[INPUT] Recovered after {} errors", bad);
      bad = 0;
    }
    auto rec = input_helper::decode(buf);
    if (rec) handle(*rec, cells, env);
    if (++events % 1000 == 0) VLOG_DEBUG(kTarget, "Processed {} input events", events);
  }
  VLOG_INFO(kTarget, "Input processing ended after {} events", events);
  return base::ok();
}

void run_input_server(const std::string& socket_name, const Cells& cells, const ControlEnv& env,
                      const ls::Canceller* cancel) {
  VLOG_INFO(kTarget, "=== INPUT SERVER STARTING ===");
  VLOG_INFO(kTarget, "Input pipe name: {}", socket_name);
  const auto path = platform::runtime_path(socket_name);
  auto pause = [&](milliseconds d) {
    if (cancel) (void)cancel->sleep_for(d);
    else std::this_thread::sleep_for(d);
  };
  // One listening socket for the name for as long as we serve.
  std::optional<ls::Server> server;
  while (cells.running->load()) {
    if (!server) {
      VLOG_INFO(kTarget, "[INPUT] Creating named pipe server...");
      auto s = ls::Server::listen(path, {.kind = ls::Kind::seqpacket, .mode = 0600, .single_client = true});
      if (!s) {
        VLOG_ERROR(kTarget, "[INPUT] Failed to create input pipe: {}", s.error());
        pause(milliseconds(1000));
        continue;
      }
      server = std::move(*s);
    }
    VLOG_INFO(kTarget, "[INPUT] Waiting for service connection on {}...", socket_name);
    auto c = server->accept({.cancel = cancel});
    if (!c) {
      if (!cells.running->load() || (cancel && cancel->cancelled())) break;
      VLOG_ERROR(kTarget, "[INPUT] Input pipe connect failed: {}", c.error());
      pause(milliseconds(1000));
      continue;
    }
    if (!peer_is_root(*c)) {
      VLOG_WARN(kTarget, "[INPUT] Refused a client that is not root");
      continue;
    }
    VLOG_INFO(kTarget, "[INPUT] ✓✓✓ SERVICE CONNECTED TO INPUT PIPE! ✓✓✓");
    auto r = process_input_messages(*c, cells, env, cancel);
    if (!r) VLOG_WARN(kTarget, "[INPUT] Input processing ended: {}", r.error());
    c->close();
    if (cells.running->load()) {
      VLOG_INFO(kTarget, "[INPUT] Pipe disconnected, waiting for reconnection...");
      pause(milliseconds(500));
    }
  }
  if (server) server->close();
  VLOG_INFO(kTarget, "[INPUT] === INPUT SERVER STOPPED ===");
}

}  // namespace capture_helper
