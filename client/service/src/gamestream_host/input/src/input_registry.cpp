#include "gamestream_host/input_registry.h"

#include <fmt/format.h>

#include <vector>

#include "gamestream_host/stun.h"
#include "logging/log.h"

namespace gamestream_host {

namespace {

struct ReleaseTexts {
  const char* key;
  const char* mouse_button;
  const char* gamepad_button;
};
constexpr ReleaseTexts kSessionTexts{"Retrying GameStream key release after session error: {}",
                                     "Retrying GameStream mouse-button release after session error: {}",
                                     "Retrying GameStream gamepad-button release after session error: {}"};
constexpr ReleaseTexts kTeardownTexts{"Retrying GameStream key release after teardown error: {}",
                                      "Retrying GameStream mouse-button release after teardown error: {}",
                                      "Retrying GameStream gamepad-button release after teardown error: {}"};

// One call, and on failure one WARN and one more call whose result is not looked at. The text
// carries the sender's error only, never which key it was.
template <class F>
void release_once_more(const char* warn, F call) {
  auto st = call();
  if (st) return;
  VLOG_WARN(kGameStreamLogTarget, fmt::runtime(warn), st.error());
  (void)call();
}

// With the sender's lock held.
void release(input_sender::InputSender& sender, const HeldInputs& held, const ReleaseTexts& texts) {
  for (auto code : held.keys) release_once_more(texts.key, [&] { return sender.send_key(code, false); });
  for (auto b : held.mouse_buttons)
    release_once_more(texts.mouse_button, [&] { return sender.send_mouse_button(b, false); });
  for (const auto& pb : held.gamepad_buttons)
    release_once_more(texts.gamepad_button, [&] { return sender.send_gamepad_button(pb.first, pb.second, false); });
}

}  // namespace

void release_inputs_on_teardown(InputBinding& binding) {
  HeldInputs merged;
  for (auto& [session, held] : binding.held) {
    merged.keys.insert(held.keys.begin(), held.keys.end());
    merged.mouse_buttons.insert(held.mouse_buttons.begin(), held.mouse_buttons.end());
    merged.gamepad_buttons.insert(held.gamepad_buttons.begin(), held.gamepad_buttons.end());
  }
  binding.held.clear();
  std::lock_guard send(binding.sender->mu);
  release(binding.sender->sender, merged, kTeardownTexts);
  (void)binding.sender->sender.release_all_gamepads();
}

base::Status register_input_sender(InputRegistry& registry, std::uint32_t session, std::uint64_t generation,
                                   SharedSender sender) {
  std::lock_guard reg(registry.mu);
  if (!registry.binding) {
    registry.binding = InputBinding{{session}, {{session, HeldInputs{}}}, std::move(sender), generation};
    return base::ok();
  }
  auto& b = *registry.binding;
  if (generation == b.generation && sender != b.sender)
    return base::Err(fmt::format("Conflicting GameStream input sender for capture generation {}", generation));
  if (generation > b.generation) {
    release_inputs_on_teardown(b);
    b.generation = generation;
    b.sender = std::move(sender);  // the old handle goes here
    b.held.clear();
  }
  b.sessions.insert(session);
  b.held.try_emplace(session);
  return base::ok();
}

void release_held_inputs(InputRegistry& registry, std::uint32_t session) {
  std::lock_guard reg(registry.mu);
  if (!registry.binding || !registry.binding->sessions.contains(session)) return;
  auto& b = *registry.binding;
  b.sessions.erase(session);
  HeldInputs held;
  if (auto it = b.held.find(session); it != b.held.end()) {
    held = std::move(it->second);
    b.held.erase(it);
  }
  const bool last = b.sessions.empty();
  {
    std::lock_guard send(b.sender->mu);
    release(b.sender->sender, held, kSessionTexts);
    if (last) (void)b.sender->sender.release_all_gamepads();
  }
  if (last) registry.binding.reset();
}

void clear_input_registry(InputRegistry& registry) {
  std::lock_guard reg(registry.mu);
  if (!registry.binding) return;
  release_inputs_on_teardown(*registry.binding);
  registry.binding.reset();
}

base::Result<SharedSender> input_sender_for_session(InputRegistry& registry, std::uint32_t session) {
  std::lock_guard reg(registry.mu);
  if (!registry.binding || !registry.binding->sessions.contains(session)) return base::Err(kNoInputSender);
  return registry.binding->sender;
}

std::optional<InputOrderTracker::Fresh> InputOrderTracker::check(std::uint32_t sequence, InputKey key) const {
  auto it = last_.find(key);
  if (it != last_.end() && !sequence_newer(sequence, it->second)) return std::nullopt;
  return Fresh{key, sequence};
}

std::optional<std::uint32_t> InputOrderTracker::last(InputKey key) const {
  auto it = last_.find(key);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

InputTransitions filter_fresh_input_keys(const InputTransitions& transitions, const InputOrderTracker& tracker,
                                         std::uint32_t sequence) {
  InputTransitions fresh;
  for (const auto& t : transitions)
    if (tracker.check(sequence, t.key)) fresh.push_back(t);
  return fresh;
}

base::Result<InputStep> run_input_step(std::span<const std::uint8_t> body, std::uint32_t session,
                                       std::uint32_t sequence, InputOrderTracker& tracker, InputRegistry& registry) {
  auto transitions = input_order_keys(body);
  if (!transitions) return transitions.err();
  auto fresh = filter_fresh_input_keys(*transitions, tracker, sequence);
  std::span<const std::uint8_t> to_send = body;
  std::array<std::uint8_t, 8> narrowed{};
  bool stale = false;
  if (!transitions->empty() && fresh.size() != transitions->size()) {
    if (body[5] == input_type::kLockKeys && !fresh.empty()) {
      // Only the fresh lock keys: the states byte stays, the mask keeps their bits.
      std::copy(body.begin(), body.end(), narrowed.begin());
      std::uint8_t mask = 0;
      for (const auto& t : fresh) mask |= static_cast<std::uint8_t>(1u << t.key.code);
      narrowed[7] = mask;
      to_send = narrowed;
    } else {
      stale = true;
    }
  }
  if (stale) {
    VLOG_DEBUG(kGameStreamLogTarget,
               "Acknowledging stale GameStream input transition for session {} sequence {} without dispatch", session,
               sequence);
    return InputStep::Stale;
  }
  auto st = dispatch_input_packet(to_send, session, registry);
  if (!st) return st.err();
  for (const auto& t : fresh) tracker.commit({t.key, sequence});
  return InputStep::Dispatched;
}

}  // namespace gamestream_host
