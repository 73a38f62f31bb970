#include "capture_helper/control.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <thread>

#include "input_helper/input_event_record.h"
#include "logging/log.h"
#include "platform/input/keys.h"
#include "platform/paths.h"

namespace capture_helper {

namespace ls = platform::local_socket;
namespace pin = platform::input;
using std::chrono::milliseconds;

namespace {

std::atomic<std::uint64_t> g_mouse_moves{0};

std::atomic<std::uint64_t> g_text_failures{0};

// Every key by its scan code: no key is sent by its virtual key here but the Korean ones.
constexpr pin::KeyRule kRule{.lock_keys_by_vk = false, .right_shift_by_vk = false};

std::uint32_t send(const ControlEnv& env, std::span<const pin::Input> inputs) {
  if (!env.input) return 0;
  return env.input->send_input(inputs);
}
std::uint32_t send(const ControlEnv& env, const pin::Input& input) { return send(env, std::span(&input, 1)); }

std::string last_error(const ControlEnv& env) { return env.input ? env.input->last_error() : "no display"; }

bool forward(const ControlEnv& env, input_helper::InputEventType type, std::int32_t p1, std::int32_t p2) {
  return env.helper != nullptr && env.helper->send(type, p1, p2);
}

void handle(const input_helper::InputEventRecord& r, const Cells& cells, const ControlEnv& env) {
  using T = input_helper::InputEventType;
  const std::int32_t p1 = r.param1, p2 = r.param2;
  switch (static_cast<T>(r.event_type)) {
    case T::MouseMoveAbs: {
      const std::uint32_t w = cells.screen_width->load(), h = cells.screen_height->load();
      const std::int64_t dw = w < 2 ? 1 : w, dh = h < 2 ? 1 : h;
      const auto nx = pin::absolute_of_pixel(p1, dw, pin::kAbsoluteMax);
      const auto ny = pin::absolute_of_pixel(p2, dh, pin::kAbsoluteMax);
      const auto n = g_mouse_moves.fetch_add(1);
      if (n % 120 == 0) VLOG_INFO(kTarget, "Mouse move #{}, screen {}x{}", n, w, h);
      const auto sent = send(env, pin::MouseInput{nx, ny, 0, pin::kMouseMove | pin::kMouseAbsolute});
      if (sent == 0 && forward(env, T::MouseMoveAbs, nx, ny)) return;
      if (n % 120 == 0) VLOG_INFO(kTarget, "XTest result: {} (0 means failure)", sent);
      return;
    }
    case T::MouseButton: {
      const bool pressed = p2 != 0;
      const auto b = static_cast<std::uint8_t>(p1 & 0xFF);
      VLOG_INFO(kTarget, "[INPUT] >>> BUTTON EVENT: button={}, pressed={}", p1, pressed);
      const auto button = pin::button_input(b, pressed);
      if (!button) return;
      const auto sent = send(env, *button);
      if (sent != 0) {
        VLOG_INFO(kTarget, "Direct XTest success: {} events injected", sent);
        return;
      }
      VLOG_WARN(kTarget, "Direct XTest failed! Error: {}", last_error(env));
      VLOG_INFO(kTarget, "Trying input_helper as fallback for access denied error...");
      if (forward(env, T::MouseButton, b, pressed ? 1 : 0))
        VLOG_INFO(kTarget, "Mouse button sent via input_helper fallback");
      else
        VLOG_WARN(kTarget, "Input helper fallback also failed");
      return;
    }
    case T::Wheel: {
      VLOG_INFO(kTarget, "[INPUT] >>> WHEEL EVENT: dx={}, dy={}", p1, p2);
      if (p2 != 0) {
        const auto v = wheel_data(p2, true);
        if (send(env, pin::MouseInput{0, 0, static_cast<std::uint32_t>(v), pin::kMouseWheel}) == 0)
          (void)forward(env, T::Wheel, 0, v);  // a refused turn is lost either way
      }
      if (p1 != 0) {
        const auto h = wheel_data(p1, false);
        (void)send(env, pin::MouseInput{0, 0, static_cast<std::uint32_t>(h), pin::kMouseHWheel});
      }
      return;
    }
    case T::Key: {
      // Which key is never logged: only that one was handled.
      const bool pressed = p2 != 0;
      const auto key = derive_scan_code(static_cast<std::uint32_t>(p1));
      const auto actions = pin::key_actions(key, pressed, kRule);
      if (actions.kind == pin::KeyKind::korean) {
        if (actions.count == 0) return;
        auto r = pin::tap(
            actions, [&](std::span<const pin::Input> in) { return send(env, in); },
            [&](const pin::KeyInput& up) {
              if (!env.input) return false;
              env.input->key_event(up.vk, up.scan, up.flags);
              return true;
            });
        if (r.inserted == 0) (void)forward(env, T::Key, key.scan, 1);  // the helper's own tap; nothing to add
        return;
      }
      if (send(env, actions.inputs()) != 0) return;
      VLOG_WARN(kTarget, "Direct XTest for key failed! Error: {}", last_error(env));
      if (forward(env, T::Key, static_cast<std::int32_t>(pin::record_code(key)), pressed ? 1 : 0))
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
      if (send(env, pin::text_actions(unit).inputs()) < 2) {
        if (auto n = g_text_failures.fetch_add(1); n % 100 == 0)
          VLOG_WARN(kTarget, "[INPUT] Text XTest failed (#{}): {}", n, last_error(env));
      }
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
    default: VLOG_WARN(kTarget, "[INPUT] Unknown input event type: {}", r.event_type); return;
  }
}

}  // namespace

ScanCode derive_scan_code(std::uint32_t k) {
  if (k >= pin::kUsagePage) {
    const std::uint32_t u = k & 0xFFFF;
    return pin::key_of_code(pin::scan_of_usage(u).value_or(static_cast<std::uint16_t>(u)));
  }
  return pin::key_of_code(k);
}

std::int32_t wheel_data(std::int32_t delta, bool vertical) {
  const auto product = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(vertical ? -pin::kWheelNotch : pin::kWheelNotch) * static_cast<std::uint32_t>(delta));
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

bool InputHelperSlot::send(input_helper::InputEventType type, std::int32_t p1, std::int32_t p2) {
  std::lock_guard lock(mu_);
  if (!conn_) {
    const auto t = now();
    if (!last_attempt_ || t - *last_attempt_ >= std::chrono::seconds(1)) {
      last_attempt_ = t;
      VLOG_INFO(kTarget, "Attempting to reconnect to input helper pipe...");
      auto c = ls::connect(path_, input_helper::kInputSocketKind);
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
  const auto bytes = input_helper::encode(input_helper::InputEventRecord::make(type, p1, p2));
  auto w = conn_->write_all(bytes);
  if (w) return true;
  VLOG_WARN(kTarget, "send_to_input_helper write failed: type={}, err={}", static_cast<int>(type), w.error());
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
        VLOG_WARN(kTarget, "[INPUT] Unexpected message size: {} bytes (expected {})", *n,
                  input_helper::kInputRecordSize);
      continue;
    }
    const auto rec = input_helper::decode(buf);  // 16 bytes: always a record
    if (rec->magic != input_helper::kInputMagic) {
      if (++bad <= 5)
        VLOG_WARN(kTarget, "[INPUT] Invalid magic: 0x{:X} (expected 0x{:X})", rec->magic, input_helper::kInputMagic);
      continue;
    }
    if (bad > 0) {
      VLOG_INFO(kTarget, "[INPUT] Recovered after {} errors", bad);
      bad = 0;
    }
    handle(*rec, cells, env);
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
    if (cancel)
      (void)cancel->sleep_for(d);
    else
      std::this_thread::sleep_for(d);
  };
  // One listening socket for the name for as long as we serve.
  std::optional<ls::Server> server;
  while (cells.running->load()) {
    if (!server) {
      VLOG_INFO(kTarget, "[INPUT] Creating control socket server...");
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
