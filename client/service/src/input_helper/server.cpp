// The input socket: one client at a time, its byte stream cut into records and each record
// handled before the next is read.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "input_helper/input_helper.h"
#include "input_helper/input_socket.h"
#include "platform/input/keys.h"
#include "platform/paths.h"

namespace input_helper {

namespace ls = platform::local_socket;

namespace {
constexpr std::uint8_t kMagicBytes[4] = {0x54, 0x50, 0x4E, 0x49};
}  // namespace

// ---- RecordAssembler ----

void RecordAssembler::resync() {
  // Drop the first byte, then up to the first place where what is left could begin a magic.
  std::size_t at = 1;
  for (; at < used_; ++at) {
    std::size_t n = std::min<std::size_t>(used_ - at, 4);
    if (std::memcmp(buf_ + at, kMagicBytes, n) == 0) break;
  }
  std::memmove(buf_, buf_ + at, used_ - at);
  used_ -= at;
}

void RecordAssembler::feed(std::span<const std::uint8_t> bytes, std::vector<InputEventRecord>& out) {
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kInputRecordSize - used_);
    std::memcpy(buf_ + used_, bytes.data(), take);
    used_ += take;
    bytes = bytes.subspan(take);
    // A prefix that cannot start a magic is dropped at once.
    while (used_ > 0 && std::memcmp(buf_, kMagicBytes, std::min<std::size_t>(used_, 4)) != 0) resync();
    if (used_ < kInputRecordSize) continue;
    auto r = decode(std::span<const std::uint8_t>(buf_, kInputRecordSize));
    used_ = 0;
    if (r) out.push_back(*r);
  }
}

// ---- Dispatcher ----

bool Dispatcher::run(const InputEventRecord& r) {
  auto p1 = r.param1;
  auto p2 = r.param2;
  auto u1 = static_cast<std::uint32_t>(p1);
  switch (r.event_type) {
    case 1: return injector_.inject_mouse_move(p1, p2);
    case 2: return injector_.inject_mouse_button(u1, p2 != 0);
    case 3: return injector_.inject_wheel(p1, p2);
    case 4: return injector_.inject_key(u1, p2 != 0);
    case 6: return injector_.inject_text_unit(static_cast<std::uint16_t>(u1 & 0xFFFF));
    case 8:
      return pads_.set_gamepad_button(static_cast<std::uint16_t>(u1 >> 16), static_cast<std::uint16_t>(u1), p2 != 0);
    case 9:
      return pads_.set_gamepad_axis(static_cast<std::uint16_t>(u1 >> 16), static_cast<std::uint16_t>(u1),
                                    std::bit_cast<float>(p2));
    case 10: return pads_.handle_gamepad_connect(u1);
    case 11: return pads_.disconnect_gamepad(u1);
    case 12: return pads_.unplug_all_gamepads();
    case 14: return injector_.sync_lock_keys(u1, static_cast<std::uint32_t>(p2));
    default: return true;  // 0, 5, 7, 13 and unknown types: accepted, nothing to do
  }
}

void Dispatcher::handle(const InputEventRecord& r) {
  if (r.magic != kInputMagic) return;
  bool ok = run(r);
  ++total_;
  if (!ok) ++failed_;
  auto u1 = static_cast<std::uint32_t>(r.param1);
  auto low = u1 & 0xFFFF;
  namespace pi = platform::input;
  bool key_line = r.event_type == 4 && (low == pi::kAltScan || low == pi::kHanjaCode || low == pi::kHangulCode);
  bool loggable = (r.event_type == 2 && r.param1 != 0) || r.event_type == 3 || key_line;
  if (loggable && lines_ < 64) {
    // Which key was typed stays out of the log.
    std::string p1 = key_line ? std::string("<key>") : fmt::format("0x{:x}", u1);
    log(fmt::format("Input event: type={} param1={} param2={} result={}", r.event_type, p1, r.param2,
                    ok ? "ok" : "failed"));
    ++lines_;
  }
  if (total_ % 500 == 0) log(fmt::format("Events: {} total, {} failed", total_, failed_));
  if (total_ % 100 == 0) {
    auto now = injector_.sync_input_desktop();
    auto before = injector_.current_desktop();
    injector_.set_current_desktop(now);
    if (now != 0 && now != before) log(fmt::format("Desktop changed: 0x{:X} -> 0x{:X}", before, now));
  }
}

// ---- PipeServer ----

base::Status PipeServer::run_once(Injector& injector, Gamepads& pads, const ls::Canceller* cancel) {
  log(fmt::format("Creating input socket: {}", path_.string()));
  if (!server_.listening()) {
    if (auto dir = platform::ensure_runtime_dir(); !dir) return base::Err("Runtime folder unusable: " + dir.error());
    auto s = ls::Server::listen(path_, {.kind = kInputSocketKind, .mode = 0600, .single_client = true});
    if (!s) return base::Err(fmt::format("Creating the socket failed: {} (os error {})", s.error(), s.os_code()));
    server_ = std::move(*s);
  }
  log("Waiting for client connection...");
  ls::Connection conn;
  for (;;) {
    auto c = server_.accept({.cancel = cancel});
    if (!c) {
      server_.close();
      return base::Err(fmt::format("Accepting a client failed: {} (os error {})", c.error(), c.os_code()));
    }
    // Only root writes input records.
    auto peer = c->peer_credentials();
    if (peer && peer->uid == 0) {
      conn = std::move(*c);
      break;
    }
    log(peer ? fmt::format("Refusing client with uid {}: only root may send input", peer->uid)
             : fmt::format("Refusing client: {}", peer.error()));
  }
  log("Client connected, processing input events...");
  auto desk = injector.sync_input_desktop();
  injector.set_current_desktop(desk);
  log(fmt::format("Desktop synced on connection: 0x{:X}", desk));

  Dispatcher dispatcher(injector, pads);
  RecordAssembler assembler;
  std::vector<InputEventRecord> records;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = conn.read_some(buf, {.cancel = cancel});
    if (!n || *n == 0) break;
    records.clear();
    assembler.feed(std::span<const std::uint8_t>(buf, *n), records);
    for (const auto& r : records) dispatcher.handle(r);
  }
  log(fmt::format("Pipe disconnected after {} events ({} failed)", dispatcher.total(), dispatcher.failed()));
  conn.close();
  return base::ok();
}

}  // namespace input_helper
