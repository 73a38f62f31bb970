#pragma once
// One admitted viewer becomes a live main peer connection: reachability, tracks and their four
// media tasks, the three channels and every callback, the file-only companion, the record in
// `viewers` and the SDP offer.

#include <memory>
#include <string>

#include "base/result.h"
#include "runtime/task.h"
#include "streaming/service.h"

namespace streaming {

inline constexpr std::size_t kDirectReachPoolSize = 8;

// Called by the worker loop only, one at a time.
runtime::Task<base::Status> setup_viewer_session(std::string viewer_id, std::string viewer_name,
                                                 std::shared_ptr<StreamingService> service);

}  // namespace streaming
