#pragma once
// A dbus-daemon of a test's own.

#include <filesystem>
#include <string>

#include "test_support/child_process.h"

namespace fake_logind {

// A private message bus for a test, stopped at the end; a FakeLogind on it stands in for the
// system bus's logind once DBUS_SYSTEM_BUS_ADDRESS names `address`.
struct PrivateBus {
  test_support::ChildProcess daemon;
  std::string address;
  explicit PrivateBus(const std::filesystem::path& dir)
      : daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                "--address=unix:path=" + (dir / "bus").string(), "--print-address"},
               {.pipe_stdin = false, .quiet_stderr = false}) {
    address = daemon.read_line().value_or("");
  }
};

}  // namespace fake_logind
