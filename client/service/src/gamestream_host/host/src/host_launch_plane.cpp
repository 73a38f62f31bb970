#include "gamestream_host/host_state.h"
#include "gamestream_host/launch.h"
#include "gamestream_host/serverinfo.h"
#include "platform/x11/connection.h"
#include "runtime/blocking.h"

namespace gamestream_host {
namespace {

class HostLaunchPlane final : public LaunchPlane {
 public:
  HostLaunchPlane(std::weak_ptr<GameStreamHost> host, CapabilityState capabilities, ServerInfoSource info)
      : host_(std::move(host)), capabilities_(std::move(capabilities)), info_(std::move(info)) {}

  runtime::Task<std::string> serverinfo_response(Query query, std::uint16_t https_port) override {
    auto reply = co_await gamestream_host::serverinfo_response(info_, std::move(query), https_port);
    co_return reply;
  }
  runtime::Task<bool> verify_launch_capability(Query query) override {
    auto ok = co_await gamestream_host::verify_launch_capability(capabilities_, std::move(query), false);
    co_return ok;
  }
  runtime::Task<std::string> handle_launch(SocketAddress peer, Query query) override {
    auto host = host_.lock();
    if (!host) co_return xml_response(503, not_ready_body());
    auto reply = co_await gamestream_host::handle_launch(peer, std::move(query), std::move(host));
    co_return reply;
  }

 private:
  std::weak_ptr<GameStreamHost> host_;
  CapabilityState capabilities_;
  ServerInfoSource info_;
};

}  // namespace

std::shared_ptr<LaunchPlane> make_host_launch_plane(const std::shared_ptr<GameStreamHost>& owner) {
  const GameStreamHost& host = *owner;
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
  // The root window a capture grabs, read afresh: the desktop may have changed size since.
  info.desktop_size = []() -> runtime::Task<std::optional<DesktopSize>> {
    auto job = []() -> std::optional<DesktopSize> {
      auto x = platform::x11::Connection::open("");
      if (!x || (*x)->width() < 1 || (*x)->height() < 1) return std::nullopt;
      return DesktopSize{static_cast<std::uint32_t>((*x)->width()), static_cast<std::uint32_t>((*x)->height())};
    };
    auto pending = runtime::spawn_blocking(std::move(job));
    co_return co_await std::move(pending);
  };
  return std::make_shared<HostLaunchPlane>(owner, control.capabilities, std::move(info));
}

}  // namespace gamestream_host
