#pragma once
// Starting a program as a child that is known by a pidfd and, unless told otherwise, ends when
// this process ends, however it ends (SIGKILL included): the kernel's parent-death signal is set
// in the child before exec. That signal follows the thread that forked, not the process, so
// such children are forked on one thread that lives as long as the process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace platform {

struct ChildCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ChildSpec {
  // argv[0] is the program's path; no shell and no search of PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries, the child's whole environment.
  std::vector<std::string> env;
  // SIGKILL reaches the child when this process ends.
  bool ends_with_parent = true;
  // The uid, gid and groups the child takes before exec; nullopt keeps ours.
  std::optional<ChildCredentials> credentials;
  // A cgroup.procs file opened for writing that the child moves itself into; -1 for none.
  int cgroup_procs_fd = -1;
};

// Starts the child in a process session of its own, with standard streams on /dev/null, an
// empty signal mask, default signal handling and no other descriptor of ours. An error (the
// system's text) when the fork or the exec failed; the child never ran the program then.
base::Result<Process> start_child(const ChildSpec& spec);

}  // namespace platform
