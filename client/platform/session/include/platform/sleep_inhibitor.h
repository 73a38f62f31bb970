#pragma once
// Keeps the system from suspending while held: a logind inhibitor lock on "sleep" and "idle" in
// block mode. logind hands out a file descriptor; the lock lasts until it is closed.

#include <string_view>

#include "base/result.h"

namespace platform {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the lock (nothing when already held); logind's refusal or absence is the error text.
  base::Status hold(std::string_view who, std::string_view why);
  // Lets the lock go; nothing when none is held.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
