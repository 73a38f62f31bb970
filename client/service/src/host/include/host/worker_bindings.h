#pragma once
// The real members behind the worker's seams: the capture helper source and the in-process
// source, the privileged input helper and its pipe, the monitor keeper on XRandR, direct
// reachability, the viewers' input channels and the stale-helper rule.

#include <optional>
#include <string>
#include <memory>

#include "host/worker_seams.h"

namespace platform {
class SessionSource;
}

namespace host {

// The viewer sessions' signaling side (registration, set-up, clipboard poller) is bound by the
// caller; everything else is real.
WorkerSeams real_worker_seams(std::shared_ptr<platform::SessionSource> sessions);

// The text of <ProgramData>/VelmoraRemote/encoder_info.txt (64 KiB at most), or nothing.
std::optional<std::string> read_encoder_info();

}  // namespace host
