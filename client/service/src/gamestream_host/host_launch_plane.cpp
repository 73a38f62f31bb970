#include "gamestream_host/host_state.h"
#include "gamestream_host/serverinfo.h"

namespace gamestream_host {
namespace {

class HostLaunchPlane final : public LaunchPlane {
 public:
  HostLaunchPlane(CapabilityState capabilities, ServerInfoSource info)
      : capabilities_(std::move(capabilities)), info_(std::move(info)) {}

  runtime::Task<std::string> serverinfo_response(Query query, std::uint16_t https_port) override {
    auto reply = co_await gamestream_host::serverinfo_response(info_, std::move(query), https_port);
    co_return reply;
  }
  runtime::Task<bool> verify_launch_capability(Query query) override {
    auto ok = co_await gamestream_host::verify_launch_capability(capabilities_, std::move(query), false);
    co_return ok;
  }
  // Sessions are not launched by this host yet: the path is answered as unknown.
  runtime::Task<std::string> handle_launch(SocketAddress, Query) override { co_return not_found_response(); }

 private:
  CapabilityState capabilities_;
  ServerInfoSource info_;
};

}  // namespace

std::shared_ptr<LaunchPlane> make_host_launch_plane(const GameStreamHost& host) {
  const HostControl& control = *host.control;
  ServerInfoSource info;
  info.server_name = control.config.server_name;
  info.unique_id = control.config.unique_id;
  info.codecs = control.config.codecs;
  info.capabilities = control.capabilities;
  // Read through the control record at each request, so a seam set after creation counts.
  std::weak_ptr<HostControl> weak = host.control;
  info.read_encoder_info = [weak]() -> std::optional<std::string> {
    auto c = weak.lock();
    if (!c || !c->read_encoder_info) return std::nullopt;
    return c->read_encoder_info();
  };
  return std::make_shared<HostLaunchPlane>(control.capabilities, std::move(info));
}

}  // namespace gamestream_host
