#pragma once
// The outside virtual display driver's settings file and the monitor keeper of a stream. No
// such driver exists on this system; its settings file and monitor count are kept all the same.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace vdd {

// <ProgramData>/VirtualDisplayDriver/vdd_settings.xml; no file system access.
std::filesystem::path settings_path();
// The text written when the file does not exist yet.
std::string settings_template();

// The whole settings text, only from a trusted file in a real folder; errors "read {path}: {why}".
base::Result<std::string> read_settings_text();
// Replaces the settings file with `text` (never through a link); errors "write {path}: {why}".
base::Status write_settings_text(const std::string& text);
// Rewrites only the text between the first "<count>" and the "</count>" after it.
base::Status set_monitor_count(std::uint32_t count);
// The count in the file, or nothing when it cannot be read or does not parse.
std::optional<std::uint32_t> read_monitor_count();
// Creates the folder and, when missing, the template.
base::Status ensure_settings_file();

// Settings file, then the count reset to 0; every failure only logged.
void install();

// How many monitors the desktop shows (XRandR in the session, a fake in tests).
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Nothing when the desktop cannot be queried. Not 0: that would read as "no physical monitor"
  // and raise a virtual one, and a display that comes and goes would flip the count each time.
  virtual std::optional<std::uint32_t> count() = 0;
};

struct KeeperDeps {
  MonitorSource* monitors = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;  // the 200 ms steps of a pass
};

// Keeps one virtual monitor while no physical one is present, until `stop` is raised; then
// returns the count to 0 if it had raised it. A pass whose monitor count is unknown changes
// nothing. Blocks; run it on a blocking worker.
void deactivate_on_disconnect(std::shared_ptr<std::atomic<bool>> stop, const KeeperDeps& deps);

}  // namespace vdd
