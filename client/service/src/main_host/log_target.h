#pragma once
// The log target of the host service's own lines.

namespace main_host {

inline constexpr const char* kLogTarget = "velmora_host";

}  // namespace main_host
