#pragma once
// The normal signaling receiver: registration results, delayed WebRTC fallbacks, companion
// transports on request, the GameStream control relay, SDP answers and ICE candidates, viewers
// the server reports gone, log requests and server errors.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rtc/peer_connection.h"
#include "runtime/task.h"
#include "signaling/client.h"
#include "streaming/hooks.h"

namespace streaming {

inline constexpr std::size_t MAX_ICE_CANDIDATE_BYTES = 4096;
inline constexpr std::size_t MAX_PENDING_ICE_CANDIDATES = kMaxPendingCandidates;
inline constexpr std::size_t MAX_RELAYED_RESPONSE_BYTES = 65536;

inline constexpr std::string_view kRelayUnavailableBody =
    R"(<?xml version="1.0" encoding="utf-8"?><root status_code="503"><error>GameStream control request unavailable</error></root>)";
inline constexpr std::string_view kRelayTooLargeBody =
    R"(<?xml version="1.0" encoding="utf-8"?><root status_code="502"><error>GameStream control response was too large</error></root>)";

// Drains the normal subscription until the broadcast closes (then sets transport_closed) or the
// task is cancelled (then sets nothing).
runtime::Task<void> handle_signaling_message(signaling::IncomingReceiver subscription, SessionContext ctx);
// One message, handled to its end.
runtime::Task<void> dispatch_signaling_message(SignalingMessage message, SessionContext ctx);

// The text of a set-remote-description error that means the viewer refused the offered codec, as
// logged; the sessions themselves branch on its kind, ErrorKind::unsupported.
bool codec_refused(std::string_view error);

// The pending candidate record: {"candidate":..,"sdpMLineIndex":n|null,"sdpMid":".."|null}.
std::string pending_candidate_record(const std::string& candidate, const std::optional<std::string>& sdp_mid,
                                     std::optional<std::uint16_t> sdp_m_line_index);
// Reads a record back; an error with the parser's message when it is not JSON.
base::Result<rtc::IceCandidateInit> read_pending_candidate(const std::string& record);

runtime::Task<base::Status> apply_companion_answer(std::string sdp, std::shared_ptr<rtc::PeerConnection> pc,
                                                   PendingCandidates pending);
runtime::Task<base::Status> route_companion_ice_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                                          std::optional<std::uint16_t> sdp_m_line_index,
                                                          std::shared_ptr<rtc::PeerConnection> pc,
                                                          PendingCandidates pending);

runtime::Task<base::Status> start_file_only_transport(std::string viewer_id, SessionContext ctx);
runtime::Task<base::Status> start_clipboard_companion(std::string viewer_id, SessionContext ctx);

// The upload URL when the log upload's own rule takes it (log_upload::check_log_upload_url:
// https on the configured server's origin, plain http only to a loopback http server), else none.
std::optional<std::string> checked_log_upload_url(std::string_view upload_url, std::string_view signaling_url);

}  // namespace streaming
