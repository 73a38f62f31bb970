#pragma once
// The service's side of the update hand-off: the client writes `update.request` into the marker
// folder; the service checks it, answers in `update.accepted` or `update.failed` and starts the
// secure update on a thread of its own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace main_host {

// Set when a request is accepted; the update thread clears it when it ends.
extern std::atomic<bool> UPDATE_IN_PROGRESS;

// Checks the three-line request against the current time; yields the nonce in lower case, or
// the text the client is answered with.
base::Result<std::string> check_update_request(std::string_view text, std::int64_t now_ms);

// Runs the update detached: given the product folder and the marker folder.
using UpdateStarter = std::function<void(std::filesystem::path product, std::filesystem::path markers)>;

// One look at the marker folder; every outcome goes into the answer files, nothing is logged.
void apply_update_request(const UpdateStarter& start);

}  // namespace main_host
