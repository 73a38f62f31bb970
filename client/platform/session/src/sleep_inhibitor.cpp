#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

#include "base/error.h"

namespace platform {

SleepInhibitor::~SleepInhibitor() { release(); }

base::Status SleepInhibitor::hold(std::string_view who, std::string_view why) {
  if (fd_ >= 0) return base::ok();
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return base::Err("system bus: " + base::os_error_text(-r));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string w(who), y(why);
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &err, &reply, "ssss", "sleep:idle", w.c_str(), y.c_str(), "block");
  std::string failure;
  if (r < 0) failure = err.message ? err.message : base::os_error_text(-r);
  int fd = -1;
  if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
    // The message owns its descriptor: ours is a copy that outlives it.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) failure = base::os_error_text(errno);
  } else if (failure.empty()) {
    failure = "no inhibitor descriptor in logind's reply";
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (fd_ < 0) return base::Err("Inhibit: " + failure);
  return base::ok();
}

void SleepInhibitor::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
