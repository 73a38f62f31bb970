#pragma once
// The worker's binding of the control port's hosting operations: the WebRTC task supervision,
// the running host's status and viewers, the stored always-on configuration and the codec
// preference. GameStream is the control state's GameStream host, not this.

#include <functional>
#include <memory>

#include "host_control/control_server.h"
#include "host_control/webrtc_tasks.h"
#include "streaming/service.h"

namespace host_control {

// One entry per viewer, in the table's order; a connect instant ahead of `now` counts as 0 s.
std::vector<ipc::ViewerEntry> viewer_entries(const streaming::ViewerMap& viewers, runtime::TimePoint now);

class WorkerHosting : public Hosting {
 public:
  // `stop_service` runs on a detached thread of its own (main_host::stop_service).
  WorkerHosting(WebRtcTasks::Seams seams, std::function<void()> stop_service);

  bool webrtc_running() override;
  runtime::Task<std::optional<std::string>> launch_webrtc(WebRtcKind kind, std::string signaling_url,
                                                          std::optional<std::string> access_token,
                                                          std::string device_name) override;
  runtime::Task<void> stop_webrtc(std::string reason) override;
  runtime::Task<std::optional<host::WebRtcHostStatus>> webrtc_status() override;
  runtime::Task<std::vector<ipc::ViewerEntry>> list_viewers() override;
  runtime::Task<void> kick_viewer(std::string viewer_id) override;
  void save_always_on_config(const messages::AlwaysOnConfig& config) override;
  void remove_always_on_config() override;
  void set_selected_codec(std::string_view codec) override;
  void stop_service() override;

  WebRtcTasks& tasks() { return tasks_; }

 private:
  runtime::Task<std::shared_ptr<streaming::StreamingService>> service();

  WebRtcTasks tasks_;
  std::function<void()> stop_service_;
};

}  // namespace host_control
