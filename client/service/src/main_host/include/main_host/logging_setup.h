#pragma once
// The host's one logging pipeline: standard output with colour for the console verbs, a daily
// file for the service ("velmora-host-svc.log") and for the worker ("velmora-host.log").

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"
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

// Makes the product folder and the logs folder in it real folders of ours, mode 0755 (made
// when missing; a wider mode narrowed). A link at either name is replaced by a real folder (its
// target untouched): replaced_link then. A folder of another account is refused and left as it
// is, and so is a file at either name.
base::Result<platform::DirMade> prepare_log_dir(const std::filesystem::path& dir);

// Installs the pipeline once per process: console true → standard output with colour,
// false → the service's daily file. Errors are the fatal start-up errors.
base::Status init_logging(bool console);
// The daily file with the given prefix in log_dir() (made ready with prepare_log_dir).
base::Status init_file_logging(std::string_view prefix);

struct LogFile {
  std::shared_ptr<logging::DailyFileSink> sink;
  bool replaced_link = false;  // a link stood where the product or logs folder belongs
};
// The daily file sink of init_file_logging, not installed: the product and logs folders are
// made real folders of ours first (a link at either name is replaced, never followed).
base::Result<LogFile> open_log_file(std::string_view prefix);

}  // namespace main_host
