#pragma once
// The session worker's body, run by --worker, run and --console: the run time, then in order
// the direct file server, the always-on restore and the control port.

#include <functional>
#include <memory>

#include "host/worker_seams.h"
#include "messages/documents.h"
#include "runtime/task.h"

namespace main_host {

// The parts of the worker that other modules supply. An empty member is skipped, except the
// control port, whose stand-in serves until SIGTERM or SIGINT.
struct WorkerParts {
  // file_server::start and the publication of its endpoint.
  std::function<runtime::Task<void>()> start_file_server;
  // token_store::load_and_refresh.
  std::function<runtime::Task<std::optional<messages::AlwaysOnConfig>>()> load_and_refresh;
  // ipc::auto_start_always_on; empty: the WebRTC host is started in always-on mode here.
  std::function<runtime::Task<void>(messages::AlwaysOnConfig)> auto_start_always_on;
  // ipc::run_server; its error ends the worker.
  std::function<runtime::Task<base::Status>()> serve_control_port;
  // The viewer sessions' signaling side for the WebRTC host's seams.
  std::function<void(host::WorkerSeams&)> bind_viewer_sessions;
};

WorkerParts default_worker_parts();

// The worker's outermost task.
runtime::Task<void> run_worker(WorkerParts parts);

// Builds the run time and drives run_worker on the calling thread.
void run_worker_blocking();

}  // namespace main_host
