#pragma once
// The helper processes this worker launched and has not ended yet. A new capture run ends the
// ones still running; a process the worker did not start is never touched.

#include <memory>
#include <mutex>
#include <vector>

#include "host/worker_seams.h"

namespace host {

class LaunchedHelpers {
 public:
  void add(std::shared_ptr<LaunchedProcess> p);
  void remove(const std::shared_ptr<LaunchedProcess>& p);
  // Terminates every one still running and forgets them all; returns how many it ended.
  int end_all();
  std::size_t size();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<LaunchedProcess>> procs_;
};

LaunchedHelpers& launched_helpers();

}  // namespace host
