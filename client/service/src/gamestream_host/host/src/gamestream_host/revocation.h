#pragma once
// Withdrawing one client (its launch rights, sessions, outputs, held input and quality share) and
// ending every session of a host at once. Both take the launch lock first, so no launch that
// checked its right before them registers a session after them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gamestream_api/current_host.h"
#include "gamestream_host/capture_registry.h"
#include "runtime/core.h"

namespace gamestream_host {

// The removed sessions' outputs closed, held input released, quality restored and peer entries
// dropped, one session after the other.
runtime::Task<void> end_removed_sessions(std::vector<std::uint32_t> ids, std::shared_ptr<HostMedia> media,
                                         std::shared_ptr<GameStreamPortBlock> block);

runtime::Task<void> revoke_client(std::shared_ptr<GameStreamHost> host, std::string client_id);
// The host stays ready when it was and still runs.
runtime::Task<void> shutdown_sessions(std::shared_ptr<GameStreamHost> host);

}  // namespace gamestream_host
