#pragma once
// The session worker's body, run by --worker, run and --console: the run time, then in order
// the direct file server, the always-on restore and the control port.

#include <functional>
#include <memory>

#include "host/worker_seams.h"
#include "messages/documents.h"
#include "runtime/task.h"
#include "worker_wiring.h"

namespace main_host {

// The parts of the worker that other modules supply. An empty member is skipped, except the
// control port, whose stand-in waits for SIGTERM or SIGINT.
struct WorkerMembers {
  // file_server::start and the publication of its endpoint.
  std::function<runtime::Task<void>()> start_file_server;
  // token_store::load_and_refresh.
  std::function<runtime::Task<std::optional<messages::AlwaysOnConfig>>()> load_and_refresh;
  // host_control::auto_start_always_on.
  std::function<runtime::Task<void>(messages::AlwaysOnConfig)> auto_start_always_on;
  // host_control::run_server; its error ends the worker.
  std::function<runtime::Task<base::Status>()> serve_control_port;
  // Calls `stop` once when the worker is told to stop (SIGTERM or SIGINT, blocked since start):
  // the control port's task ends and the worker with it. Empty: only the port's end counts.
  std::function<void(std::function<void()> stop)> watch_stop_signal;
  // Last, however the port ended: the GameStream host stops, so its router forwardings go.
  std::function<runtime::Task<void>()> teardown;
};

// The real parts over `wiring` (file server, token store, control server and its hosting).
WorkerMembers worker_members(const WorkerWiring& wiring);
WorkerMembers default_worker_members();

// The worker's outermost task.
runtime::Task<void> run_worker(WorkerMembers parts);

// Builds the run time and drives run_worker on the calling thread.
void run_worker_blocking();

}  // namespace main_host
