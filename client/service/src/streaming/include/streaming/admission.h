#pragma once
// Viewer admission: the priority receiver serves only ConnectionRequest, each in a task of its
// own, answers it within its time limits and lists the viewer for the worker's set-up.

#include <chrono>
#include <optional>
#include <string>

#include "runtime/mpsc.h"
#include "runtime/task.h"
#include "signaling/client.h"
#include "streaming/hooks.h"
#include "streaming/service.h"

namespace streaming {

inline constexpr std::size_t MAX_PENDING_VIEWERS = 8;
inline constexpr std::chrono::seconds GAMESTREAM_CAPABILITY_TIMEOUT{1};
inline constexpr std::chrono::seconds CONNECTION_RESPONSE_QUEUE_TIMEOUT{2};
// A launch capability lives 60 s; a listed viewer not made ready by then (its fallback request
// lost, or the viewer gone without a word) is dropped, so that lost entries never fill the list.
inline constexpr std::chrono::seconds PENDING_VIEWER_EXPIRY{75};

struct AdmissionContext {
  runtime::mpsc::Sender<SignalingMessage> writer;
  SharedViewers viewers;
  PendingViewers pending_viewers;
  std::shared_ptr<runtime::Notify> pending_viewer_signal;
  host::SharedWebRtcStatus webrtc_status;  // may be null
  Counter setups_in_progress;
  std::shared_ptr<const SessionHooks> hooks;  // never null
};

runtime::Task<void> run_priority_signaling_receiver(signaling::IncomingReceiver subscription, AdmissionContext ctx);
runtime::Task<void> handle_connection_request(msg::ConnectionRequest request, AdmissionContext ctx);

// True when a codec a newcomer asks for may be applied now: no session and no set-up running.
runtime::Task<bool> codec_change_allowed(SharedViewers viewers, Counter setups_in_progress);

// "None" or Some("text"), the debug form of an optional text in the logs.
std::string debug_text(const std::optional<std::string>& value);

}  // namespace streaming
