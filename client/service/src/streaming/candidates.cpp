#include "streaming/candidates.h"

#include "logging/log.h"

namespace streaming {

runtime::Task<void> on_local_ice_candidate(std::string viewer_id, std::optional<rtc::IceCandidateInit> candidate,
                                           signaling::SharedSignalingClient signaling, Counter local_candidates_total,
                                           Counter local_candidate_count) {
  // End of gathering: the viewer gets no end-of-candidates message.
  if (!candidate) co_return;
  // Nothing to send for a candidate without text.
  if (candidate->candidate.empty()) co_return;
  local_candidates_total->fetch_add(1);
  local_candidate_count->fetch_add(1);
  msg::IceCandidate m;
  m.target_id = viewer_id;
  m.candidate = candidate->candidate;
  m.sdp_mid = candidate->sdp_mid && !candidate->sdp_mid->empty() ? *candidate->sdp_mid : std::string("0");
  m.sdp_m_line_index = candidate->sdp_mline_index.value_or(0);
  VLOG_INFO(kLogTarget, "Sending local ICE candidate to {}: {}", viewer_id, candidate->candidate);
  base::Status st;
  {
    auto g = co_await signaling->lock();
    SignalingMessage out{std::move(m)};
    st = co_await signaling::send(*g, std::move(out));
  }
  if (!st.ok()) VLOG_WARN(kLogTarget, "Failed to send ICE candidate: {}", st.error());
}

runtime::Task<void> run_viewer_teardown(std::string viewer_id, ViewerTeardown handles) {
  (void)co_await close_viewer_peers(std::move(viewer_id), std::move(handles));
}

}  // namespace streaming
