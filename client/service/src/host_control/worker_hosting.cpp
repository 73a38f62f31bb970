#include "host_control/worker_hosting.h"

#include <thread>

#include "gpu_pipeline/codec_probe.h"
#include "logging/log.h"
#include "streaming/peers.h"
#include "token_store/token_store.h"

namespace host_control {

std::vector<ipc::ViewerEntry> viewer_entries(const streaming::ViewerMap& viewers, runtime::TimePoint now) {
  std::vector<ipc::ViewerEntry> out;
  out.reserve(viewers.size());
  for (const auto& [id, v] : viewers) {
    ipc::ViewerEntry e;
    e.id = id;
    e.name = v.viewer_name;
    e.connected = v.connected && v.connected->load();
    if (now > v.created_at)
      e.connected_secs =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - v.created_at).count());
    out.push_back(std::move(e));
  }
  return out;
}

WorkerHosting::WorkerHosting(WebRtcTasks::Seams seams, std::function<void()> stop_service)
    : tasks_(std::move(seams)), stop_service_(std::move(stop_service)) {}

bool WorkerHosting::webrtc_running() { return tasks_.running(); }

runtime::Task<std::optional<std::string>> WorkerHosting::launch_webrtc(WebRtcKind kind, std::string signaling_url,
                                                                       std::optional<std::string> access_token,
                                                                       std::string device_name) {
  auto r = co_await tasks_.launch(kind, std::move(signaling_url), std::move(access_token), std::move(device_name));
  co_return r;
}

runtime::Task<void> WorkerHosting::stop_webrtc(std::string reason) { co_await tasks_.stop(std::move(reason)); }

runtime::Task<std::optional<host::WebRtcHostStatus>> WorkerHosting::webrtc_status() {
  auto host = co_await tasks_.current_host();
  if (!host) co_return std::nullopt;
  auto status = co_await host->webrtc_status->lock();
  co_return *status;
}

runtime::Task<std::shared_ptr<streaming::StreamingService>> WorkerHosting::service() {
  auto host = co_await tasks_.current_host();
  if (!host) co_return nullptr;
  auto slot = co_await host->streaming_service->lock();
  co_return *slot;
}

runtime::Task<std::vector<ipc::ViewerEntry>> WorkerHosting::list_viewers() {
  auto svc = co_await service();
  if (!svc) co_return std::vector<ipc::ViewerEntry>{};
  // The table stays locked while the entries are built: one consistent snapshot.
  auto viewers = co_await svc->tables.viewers->lock();
  co_return viewer_entries(*viewers, runtime::Clock::now());
}

runtime::Task<void> WorkerHosting::kick_viewer(std::string viewer_id) {
  auto svc = co_await service();
  if (!svc) co_return;
  if (svc->signaling) {
    auto client = co_await svc->signaling->lock();
    signaling::SignalingMessage message = signaling::msg::PeerDisconnected{viewer_id};
    (void)co_await signaling::send(*client, std::move(message));  // a lost send is not reported
  }
  auto handles = streaming::ViewerTeardown::of(*svc);
  (void)co_await streaming::close_viewer_peers(std::move(viewer_id), std::move(handles));
}

void WorkerHosting::save_always_on_config(const messages::AlwaysOnConfig& config) {
  token_store::save_always_on_config(config);
}

void WorkerHosting::remove_always_on_config() { token_store::remove_always_on_config(); }

void WorkerHosting::set_selected_codec(std::string_view codec) { gpu_pipeline::set_selected_codec(codec); }

void WorkerHosting::stop_service() {
  if (!stop_service_) return;
  try {
    std::thread(stop_service_).detach();
  } catch (const std::exception& e) {
    VLOG_ERROR(kIpcTarget, "ShutdownService: cannot start the stop thread: {}", e.what());
  }
}

}  // namespace host_control
