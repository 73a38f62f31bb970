#pragma once
// Which GameStream sessions may inject, through which capture generation's sender, and what
// each holds down, so keys and buttons go up when a session ends or the sender is replaced;
// and per session the ordering state that keeps a late transition from undoing a newer one.
//
// Lock order: the registry's lock, then the bound sender's own lock (SharedInputSender::mu);
// both are held across injections and releases, so input of sessions sharing a binding is
// never injected while their held inputs are being released.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "base/result.h"
#include "gamestream_host/input_packets.h"
#include "input_sender/input_sender.h"
#include "platform/input/system_input.h"

namespace gamestream_host {

using SharedSender = std::shared_ptr<input_sender::SharedInputSender>;

struct HeldInputs {
  std::set<std::uint16_t> keys;
  std::set<std::uint8_t> mouse_buttons;
  std::set<std::pair<std::uint8_t, std::uint8_t>> gamepad_buttons;  // (pad, button)
  bool operator==(const HeldInputs&) const = default;
};

struct InputBinding {
  std::set<std::uint32_t> sessions;
  std::map<std::uint32_t, HeldInputs> held;
  SharedSender sender;
  std::uint64_t generation = 0;
};

// One per running host. No binding: no session can inject.
struct InputRegistry {
  std::mutex mu;
  std::optional<InputBinding> binding;
  // Where a relative move reads the pointer; the process's system input when unset.
  std::shared_ptr<platform::input::SystemInput> pointer;
};

inline constexpr const char* kNoInputSender = "No input sender for this GameStream session";

// Binds `session` to generation `generation` with `sender`: a lower generation joins the
// binding (keeping its sender), the same one must bring the same sender, a higher one releases
// everything held through the old sender first and replaces it.
base::Status register_input_sender(InputRegistry& registry, std::uint32_t session, std::uint64_t generation,
                                   SharedSender sender);

// Takes the session out of the binding and releases what it held (each failed release WARNs and
// is tried once more); the last session out also unplugs the pads and drops the binding.
void release_held_inputs(InputRegistry& registry, std::uint32_t session);

// With the registry's lock held: releases everything every session holds, once each, through
// the binding's sender, then unplugs the pads. The sessions stay bound.
void release_inputs_on_teardown(InputBinding& binding);

// The host's stop: a teardown release, then the binding is dropped.
void clear_input_registry(InputRegistry& registry);

base::Result<SharedSender> input_sender_for_session(InputRegistry& registry, std::uint32_t session);

// a is newer than b in 32-bit serial order.
constexpr bool sequence_newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// Per session, touched only by the control channel's task.
class InputOrderTracker {
 public:
  struct Fresh {
    InputKey key;
    std::uint32_t sequence = 0;
  };
  // Fresh when the key has no stored sequence or `sequence` is newer than it.
  std::optional<Fresh> check(std::uint32_t sequence, InputKey key) const;
  void commit(const Fresh& fresh) { last_[fresh.key] = fresh.sequence; }
  std::optional<std::uint32_t> last(InputKey key) const;

 private:
  std::map<InputKey, std::uint32_t> last_;
};

InputTransitions filter_fresh_input_keys(const InputTransitions& transitions, const InputOrderTracker& tracker,
                                         std::uint32_t sequence);

enum class InputStep { Dispatched, Stale };

// The ordering step of one fresh input datagram: drops a record whose transitions are older
// than ones already committed (a lock-key record keeps its fresh keys only), dispatches the rest
// and commits its transitions once the dispatch succeeded. A stale record is logged at DEBUG and
// counts as handled.
base::Result<InputStep> run_input_step(std::span<const std::uint8_t> body, std::uint32_t session,
                                       std::uint32_t sequence, InputOrderTracker& tracker, InputRegistry& registry);

}  // namespace gamestream_host
