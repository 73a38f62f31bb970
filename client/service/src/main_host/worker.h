#pragma once
// The session worker's body, run by --worker, run and --console.

namespace main_host {

// Blocks until the worker ends. Until the worker's run time and control port are built in,
// the worker only waits for SIGTERM or SIGINT, so the service sees a live worker.
void run_worker_blocking();

}  // namespace main_host
