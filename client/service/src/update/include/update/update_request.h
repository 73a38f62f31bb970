#pragma once
// The service's side of the update hand-off: the client writes `update.request` into the
// requests folder; the service checks it, answers in `update.accepted` or `update.failed` there
// and starts the secure update on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace update {

// Set when a request is accepted; the update thread clears it when it ends.
extern std::atomic<bool> UPDATE_IN_PROGRESS;

// At most one request is accepted in this time; one that follows sooner is refused.
inline constexpr std::chrono::seconds kUpdateRequestInterval{60};
// When the last request was accepted; only the supervision thread uses it.
extern std::optional<base::SteadyClock::time_point> LAST_UPDATE_ACCEPTED;

// The answer to a request that comes too soon after the last accepted one.
inline constexpr const char* kTooSoonAnswer = "update already requested less than a minute ago";

// Checks the three-line request against the current time; yields the nonce in lower case, or
// the text the client is answered with.
base::Result<std::string> check_update_request(std::string_view text, std::int64_t now_ms);

// Creates the requests folder or repairs it: a real folder (not a link) of root's or the
// service's own account, mode 01733, so that anyone may leave a request and nobody may rename
// or remove another's file. A link at its name or at the product folder's is replaced by a new
// folder (its target untouched); a file there, or a folder of another account, is refused and
// left as it is.
base::Status prepare_requests_folder(const std::filesystem::path& dir);

// Runs the update detached: given the product folder and the requests folder (for the answer).
using UpdateStarter = std::function<void(std::filesystem::path product, std::filesystem::path requests)>;

// The console session's user; nullopt when nobody is logged on. Asked only when a request is
// there.
using SessionUid = std::function<std::optional<uid_t>()>;

// One look at the requests folder. A request counts only when it is a regular file with one
// name, not writable by group or others, owned by root or the console session's user; anything
// else is removed with a WARN and never answered. Every outcome of a request that counts goes
// into the answer files.
void apply_update_request(const UpdateStarter& start, const SessionUid& session_uid);

}  // namespace update
