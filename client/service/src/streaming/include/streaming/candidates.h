#pragma once
// Local candidates of a main peer connection to the viewer, and the teardown after the server
// reported the viewer gone.

#include <optional>
#include <string>

#include "rtc/types.h"
#include "runtime/task.h"
#include "signaling/client.h"
#include "streaming/peers.h"
#include "streaming/service.h"

namespace streaming {

runtime::Task<void> on_local_ice_candidate(std::string viewer_id, std::optional<rtc::IceCandidateInit> candidate,
                                           signaling::SharedSignalingClient signaling, Counter local_candidates_total,
                                           Counter local_candidate_count);

runtime::Task<void> run_viewer_teardown(std::string viewer_id, ViewerTeardown handles);

}  // namespace streaming
