#pragma once
// Control requests relayed for a viewer (over signaling or the local control port): /launch,
// /cancel and /serverinfo, answered with the same code as over TLS but only on behalf of the
// viewer the caller vouches for, and split into status and body.

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "gamestream_api/current_host.h"
#include "gamestream_api/gamestream_api.h"
#include "runtime/core.h"

namespace gamestream_host {

// On `host`, the caller's GameStream host (none: not ready).
runtime::Task<base::Result<NativeResponse>> handle_native_request(std::shared_ptr<GameStreamHost> host,
                                                                  std::string viewer_id, std::string path,
                                                                  std::map<std::string, std::string> query);

// The status of the reply's first line and everything after its blank line.
base::Result<NativeResponse> split_native_reply(std::string_view reply);

}  // namespace gamestream_host
