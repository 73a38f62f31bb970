#pragma once
// What the worker binds of its neighbours: the control server's state over the real hosting
// (WebRTC host task, stop thread, console user, legacy input) and the hooks every viewer
// session of a WebRTC run calls (input and file channels, clipboard, log upload, the direct file
// server's capability).

#include <memory>
#include <string>

#include "file_transfer/file_transfer.h"
#include "host/worker_seams.h"
#include "host_control/control_server.h"
#include "main_host/sleeper.h"
#include "runtime/core.h"
#include "streaming/hooks.h"

namespace platform {
class CommandRunner;
class SessionSource;
}  // namespace platform

namespace main_host {

struct WorkerWiring {
  std::shared_ptr<platform::SessionSource> sessions;
  // The stop thread's command runner and its waits.
  std::shared_ptr<platform::CommandRunner> runner;
  std::shared_ptr<Sleeper> sleeper;
  host::ExitProcess exit_process = host::exit_process_now;
  // The seams of every WebRTC host run; null: the real ones over `sessions`, with
  // worker_gamestream(). Their GameStream host is the one the control port and the viewer
  // sessions reach too.
  std::shared_ptr<const host::WorkerSeams> seams;
  file_transfer::SharedConsoleFiles files;
};

// The real members: logind sessions, the system command runner, real sleeps, process exit.
WorkerWiring default_worker_wiring();

// The GameStream host this worker binds while it has none of its own: every answer is the
// absent host's, except the two the process-wide slot serves (the registration fields and the
// signaling id of a host published there).
std::shared_ptr<gamestream_host::GameStreamApi> worker_gamestream();

// The hooks of one streaming service: `signaling_url` is the configured server (the log upload
// goes to its origin only); `ex` runs the companion channels' message tasks.
std::shared_ptr<const streaming::SessionHooks> worker_session_hooks(
    const streaming::StreamingService& service, const std::string& signaling_url, runtime::Executor ex,
    file_transfer::SharedConsoleFiles files,
    std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host());

// The WebRTC seams with the viewer sessions' registration, set-up and clipboard poller bound.
void bind_viewer_sessions(host::WorkerSeams& seams);

// One WebRTC host run with the worker's session hooks on its service (in-process capture).
runtime::Task<base::Status> run_worker_webrtc_host(std::shared_ptr<host::WebRtcHost> handle,
                                                   std::shared_ptr<const host::WorkerSeams> seams,
                                                   file_transfer::SharedConsoleFiles files);

// The control server's state over WorkerHosting: ShutdownService runs the stop thread with
// `wiring.runner`, a stuck WebRTC stop ends the process through `wiring.exit_process`.
host_control::ControlServerState worker_control_state(const WorkerWiring& wiring);

}  // namespace main_host
