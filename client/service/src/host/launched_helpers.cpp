#include "host/launched_helpers.h"

#include <algorithm>

#include "logging/log.h"

namespace host {

void LaunchedHelpers::add(std::shared_ptr<LaunchedProcess> p) {
  std::lock_guard l(mu_);
  procs_.push_back(std::move(p));
}

void LaunchedHelpers::remove(const std::shared_ptr<LaunchedProcess>& p) {
  std::lock_guard l(mu_);
  procs_.erase(std::remove(procs_.begin(), procs_.end(), p), procs_.end());
}

int LaunchedHelpers::end_all() {
  std::vector<std::shared_ptr<LaunchedProcess>> procs;
  {
    std::lock_guard l(mu_);
    procs.swap(procs_);
  }
  int ended = 0;
  for (auto& p : procs) {
    if (!p->is_running()) continue;
    if (p->terminate().ok()) {
      ++ended;
      VLOG_INFO("velmora_host::host", "Killed stale helper PID {} before new stream", p->pid());
    }
  }
  return ended;
}

std::size_t LaunchedHelpers::size() {
  std::lock_guard l(mu_);
  return procs_.size();
}

LaunchedHelpers& launched_helpers() {
  static LaunchedHelpers h;
  return h;
}

}  // namespace host
