#pragma once
// The end of a GameStream session: its outputs wiped (the closed flag first, so its senders send
// nothing more), its held input released and its quality share restored, and its terminated
// record reaped five seconds after the terminate.
//
// The session table lock and the outputs table lock are never held together here, and an
// output's video half is unlocked before its audio half is locked.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "gamestream_api/current_host.h"
#include "gamestream_host/input_registry.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/senders.h"
#include "gamestream_host/session.h"
#include "gamestream_host/session_quality.h"
#include "runtime/async_mutex.h"
#include "runtime/core.h"

namespace gamestream_host {

using OutputsMap = std::unordered_map<std::uint32_t, std::shared_ptr<SessionOutputs>>;
using OutputsTable = runtime::AsyncMutex<OutputsMap>;

// How long a terminated record stays in the table.
inline constexpr std::chrono::seconds kReapDelay{5};

// Removes the session's output and wipes it; false (nothing logged) when it has none.
runtime::Task<bool> close_session_output(OutputsTable& outputs, std::uint32_t session_id);
// Wipes and drops every output, silently.
runtime::Task<void> clear_outputs(OutputsTable& outputs);

// After an authenticated terminate: held input released, the quality restored, the output closed.
runtime::Task<void> finish_session(std::shared_ptr<InputRegistry> input, std::shared_ptr<QualityRegistry> quality,
                                   SharedSessionTable sessions, std::shared_ptr<OutputsTable> outputs,
                                   std::uint32_t session_id);
// Five seconds after the terminate: the record goes if it is still there and terminated, and
// only then its media peer entry.
runtime::Task<void> reap_terminated_session(SharedSessionTable sessions, std::shared_ptr<MediaPeerTable> peers,
                                            std::uint32_t session_id);

// An HTTPS request from a client with an active session: its "uniqueid" passes the id rule (else
// false without touching the table) and an active record has that client id and the peer's IP
// (same family and bytes; ports ignored).
runtime::Task<bool> is_client_authorized(IpAddress peer, std::map<std::string, std::string> query,
                                         SessionTable& sessions);

// Withdraws the client's launch rights and ends its sessions on `host` (made with the host's
// launch capabilities, beside the control port's revoke).
runtime::Task<void> revoke_client(std::shared_ptr<GameStreamHost> host, std::string client_id);

}  // namespace gamestream_host
