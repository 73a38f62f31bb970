#include "host_control/webrtc_tasks.h"

#include <boost/asio/this_coro.hpp>

#include "logging/log.h"
#include "runtime/time.h"

namespace host_control {
namespace {

const char* stop_reason(WebRtcKind kind) {
  switch (kind) {
    case WebRtcKind::HostMode: return "stale host-mode owner";
    case WebRtcKind::AlwaysOn: return "always-on restart";
    case WebRtcKind::AutoStart: return "restored always-on startup";
  }
  return "";
}

runtime::Task<void> webrtc_task(WebRtcKind kind, std::shared_ptr<host::WebRtcHost> host,
                                std::shared_ptr<std::atomic<bool>> running,
                                std::function<runtime::Task<base::Status>(std::shared_ptr<host::WebRtcHost>)> run) {
  base::Status r = base::ok();
  try {
    auto loop = run(host);
    r = co_await std::move(loop);
  } catch (const std::exception& e) {
    r = base::Err(e.what());
  }
  if (!r) {
    switch (kind) {
      case WebRtcKind::HostMode: VLOG_ERROR(kIpcTarget, "WebRTC host error: {}", r.error()); break;
      case WebRtcKind::AlwaysOn: VLOG_ERROR(kIpcTarget, "WebRTC host (always-on) error: {}", r.error()); break;
      case WebRtcKind::AutoStart:
        VLOG_ERROR(kIpcTarget, "WebRTC host (always-on auto-start) error: {}", r.error());
        break;
    }
  }
  running->store(false);
}

}  // namespace

WebRtcTasks::WebRtcTasks(Seams seams) : seams_(std::move(seams)) {}

runtime::Task<std::optional<std::string>> WebRtcTasks::launch(WebRtcKind kind, std::string signaling_url,
                                                              std::optional<std::string> access_token,
                                                              std::string device_name) {
  std::string reason = stop_reason(kind);
  co_await stop(std::move(reason));

  std::optional<std::string> failure;
  std::optional<std::string> server_name = device_name;
  auto started = co_await seams_.gamestream->start(std::move(server_name));
  if (!started) failure = std::string(started.error());
  if (failure && kind == WebRtcKind::AutoStart)
    VLOG_WARN(kIpcTarget, "Restored always-on mode will use WebRTC only; GameStream unavailable: {}", *failure);

  auto host = std::make_shared<host::WebRtcHost>(
      host::WebRtcHost::create(std::move(signaling_url), access_token.value_or(std::string()), std::move(device_name),
                               kind != WebRtcKind::HostMode));
  {
    auto slot = co_await host_slot_->lock();
    *slot = host;
  }
  running_->store(true);
  auto ex = co_await boost::asio::this_coro::executor;
  auto body = webrtc_task(kind, host, running_, seams_.run_host);
  auto handle = runtime::spawn(ex, std::move(body));
  {
    auto slot = co_await task_slot_->lock();
    *slot = std::move(handle);  // an earlier handle is released; its task goes on
  }
  if (kind == WebRtcKind::AutoStart) co_return std::nullopt;
  co_return failure;
}

runtime::Task<void> WebRtcTasks::stop(std::string reason) {
  {
    auto slot = co_await host_slot_->lock();
    if (*slot) {
      (*slot)->running->store(false);
      (*slot)->capturing->store(false);
      slot->reset();
    }
  }
  running_->store(false);
  std::optional<runtime::JoinHandle<void>> handle;
  {
    auto slot = co_await task_slot_->lock();
    handle = std::move(*slot);
    slot->reset();
  }
  if (!handle) co_return;
  auto join = handle->join();
  auto waited = co_await runtime::timeout(seams_.stop_limit, std::move(join));
  if (waited) {
    VLOG_INFO(kIpcTarget, "WebRTC task terminated ({})", reason);
    co_return;
  }
  VLOG_ERROR(kIpcTarget, "WebRTC task did not terminate in {}s ({}); restarting worker",
             std::chrono::duration_cast<std::chrono::seconds>(seams_.stop_limit).count(), reason);
  if (seams_.exit_process) seams_.exit_process(kRestartWorkerExitCode);
  // A test's exit seam returns; the handle is released without aborting the task.
  handle->set_abort_on_drop(false);
}

runtime::Task<std::shared_ptr<host::WebRtcHost>> WebRtcTasks::current_host() {
  auto slot = co_await host_slot_->lock();
  co_return *slot;
}

runtime::Task<void> auto_start_always_on(ControlServerState state, messages::AlwaysOnConfig config) {
  auto op = co_await state.webrtc_op_lock->lock();
  if (state.hosting->webrtc_running()) {
    VLOG_INFO(kIpcTarget, "Always-on already running, skipping auto-start from stored config");
    co_return;
  }
  VLOG_INFO(kIpcTarget, "Auto-starting always-on from stored config (device: {}, url: {})", config.device_name,
            config.signaling_url);
  std::optional<std::string> token = config.access_token;
  co_await state.hosting->launch_webrtc(WebRtcKind::AutoStart, std::move(config.signaling_url), std::move(token),
                                        std::move(config.device_name));
}

}  // namespace host_control
