#pragma once
// The control port's one task for all sessions of a running host: each datagram is matched to
// its session by trying every session's control key, checked against that session's replay
// window, carried out (or, when retransmitted, only answered again) and answered from the same
// socket. It also keeps the port's STUN mapping fresh.
//
// Locks are taken one at a time and never held while keys are derived, tags computed, answers
// sent or the display is called (on the blocking pool): the session table, the quality
// registry, the media peer table (then each peer cell), the active-client slot.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "base/result.h"
#include "gamestream_api/current_host.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/control_datagram.h"
#include "gamestream_host/input_registry.h"
#include "gamestream_host/media_task.h"
#include "platform/input/display_settings.h"
#include "runtime/core.h"

namespace gamestream_host {

inline constexpr std::size_t kControlReceiveBuffer = 8192;

// The highest accepted sequence (in 32-bit serial order) and which of the 63 before it were seen.
struct ReplayWindow {
  bool initialised = false;
  std::uint32_t highest = 0;
  std::uint64_t seen = 0;  // bit k: highest - k was accepted
  // True (and the window updated) when `sequence` has not been accepted and is not older than
  // the window.
  bool accept(std::uint32_t sequence);
};

struct ControlSessionState {
  ReplayWindow window;
  InputOrderTracker input_order;
};

// Owned by the control task alone.
using ControlTable = std::map<std::uint32_t, ControlSessionState>;

// The host's handles the control task works with.
struct ControlChannelContext {
  std::shared_ptr<UdpSocket> socket;             // the bound control socket
  std::shared_ptr<GameStreamPortBlock> network;  // STUN server, control reflexive slot, peer table
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<HostMedia> media;                           // sessions, outputs, input and quality registries
  std::shared_ptr<ActiveClientSlot> active_client;            // the host status's active session
  std::shared_ptr<std::atomic<bool>> keyframe_request;        // consumed by the media tasks
  std::shared_ptr<platform::input::DisplaySettings> display;  // none: no modes, no change
};

// One datagram from `source`; the error is logged by the caller, never answered.
runtime::Task<base::Status> handle_control_packet(SocketAddress source, std::span<const std::uint8_t> datagram,
                                                  ControlChannelContext& ctx, ControlTable& table);

// Serves the control port until it sees the running flag cleared (after a datagram or a STUN
// tick); the host's stop also aborts it.
runtime::Task<void> run_control_channel(ControlChannelContext ctx);

}  // namespace gamestream_host
