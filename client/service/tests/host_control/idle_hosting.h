#pragma once
// A hosting that runs nothing: each call answers at once, as a worker with no WebRTC task would.
// Tests derive from it and override only what they watch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_control/control_server.h"

namespace host_control_testing {

struct IdleHosting : host_control::Hosting {
  bool webrtc_running() override { return false; }
  runtime::Task<std::optional<std::string>> launch_webrtc(host_control::WebRtcKind, std::string,
                                                          std::optional<std::string>, std::string) override {
    co_return std::nullopt;
  }
  runtime::Task<void> stop_webrtc(std::string) override { co_return; }
  runtime::Task<std::optional<host::WebRtcHostStatus>> webrtc_status() override { co_return std::nullopt; }
  runtime::Task<std::vector<ipc::ViewerEntry>> list_viewers() override { co_return std::vector<ipc::ViewerEntry>{}; }
  runtime::Task<void> kick_viewer(std::string) override { co_return; }
  void save_always_on_config(const messages::AlwaysOnConfig&) override {}
  void remove_always_on_config() override {}
  void set_selected_codec(std::string_view) override {}
  void stop_service() override {}
};

}  // namespace host_control_testing
