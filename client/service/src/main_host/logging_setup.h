#pragma once
// The host's one logging pipeline: standard output with colour for the console verbs, a daily
// file for the service ("velmora-host-svc.log") and for the worker ("velmora-host.log").

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "logging/setup.h"

namespace main_host {

inline constexpr const char* kDefaultLogFilter = "velmora_service=info,info";
inline constexpr const char* kServiceLogPrefix = "velmora-host-svc.log";
inline constexpr const char* kWorkerLogPrefix = "velmora-host.log";

// <ProgramData>/VelmoraRemote/logs; no file system access.
std::filesystem::path log_dir();
// The default filter.
logging::Filter build_log_filter();
// The filter of the logging variable, or silently the default when it is unset or invalid.
logging::Filter select_log_filter();

// Creates the logs folder (and its parents) if missing, mode 0755. Run as root, an existing
// folder of another owner is given to root and a mode wider than 0755 narrowed to it. A link
// or anything but a folder at its name is refused.
base::Status prepare_log_dir(const std::filesystem::path& dir);

// Installs the pipeline once per process: console true → standard output with colour,
// false → the service's daily file. Errors are the fatal start-up errors.
base::Status init_logging(bool console);
// The daily file with the given prefix in log_dir() (made ready with prepare_log_dir).
base::Status init_file_logging(std::string_view prefix);

}  // namespace main_host
