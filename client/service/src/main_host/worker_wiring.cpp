#include "worker_wiring.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>

#include "clipboard/access.h"
#include "clipboard_channel/clipboard.h"
#include "file_server/file_server.h"
#include "gamestream_api/current_host.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/control_port.h"
#include "gamestream_host/relay.h"
#include "host/clipboard_poller.h"
#include "host/main_task.h"
#include "host/worker_bindings.h"
#include "host_control/worker_hosting.h"
#include "input_channels/input_channels.h"
#include "input_sender/direct_input.h"
#include "log_upload/log_upload.h"
#include "logging/log.h"
#include "main_host/stop_service.h"
#include "platform/clipboard/x11_clipboard.h"
#include "platform/command_runner.h"
#include "platform/logind.h"
#include "platform/net/outbound.h"
#include "runtime/blocking.h"
#include "signaling/registration.h"
#include "streaming/direct_reach.h"
#include "streaming/peers.h"
#include "streaming/registration.h"
#include "streaming/setup.h"

namespace main_host {
namespace {

constexpr const char* T = "velmora_host";

// The session's X clipboard, opened once for the process on the first WebRTC run; without it
// every clipboard read is empty and every write fails.
// The GameStream registration's local address, by the viewer sessions' rule. Without one the
// endpoint cannot be registered; a host without a default route mends that with the probe
// setting, which the log says once.
std::optional<boost::asio::ip::address_v4> registration_ipv4() {
  auto local = streaming::local_outbound_ipv4();
  static std::atomic<bool> warned{false};
  if (!local && !warned.exchange(true))
    VLOG_WARN(T,
              "No outbound IPv4 address found: no route to {} (setting {}); GameStream cannot register its "
              "endpoint. A host without a default route sets {} to an address of its LAN",
              platform::net::outbound_probe_address(), platform::net::kOutboundProbeEnv,
              platform::net::kOutboundProbeEnv);
  return local;
}

void install_x11_clipboard_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto opened = platform::clipboard::X11Clipboard::open("");
    if (!opened) {
      VLOG_WARN(T, "Host clipboard unavailable: {}", opened.error());
      return;
    }
    clipboard::install_clipboard(std::shared_ptr<platform::clipboard::Clipboard>(std::move(*opened)));
  });
}

runtime::Task<void> retire_file_companion(streaming::FileOnlyPeers peers, std::string viewer_id,
                                          std::weak_ptr<rtc::PeerConnection> pc) {
  // With this channel's peer gone there is nothing of its own to retire (a newer companion stays);
  // held while retiring, so only an entry of this peer goes.
  auto held = pc.lock();
  if (!held) co_return;
  streaming::CompanionHome home{std::move(peers), {}};
  auto retiring = streaming::retire_companion(std::move(home), std::move(viewer_id), std::move(pc));
  (void)co_await std::move(retiring);
}

class WorkerGameStream final : public gamestream_host::GameStreamApi {
 public:
  runtime::Task<base::Result<std::optional<std::string>>> start(std::optional<std::string> server_name) override {
    auto started = co_await control_.start_checked(std::move(server_name));
    co_return started;
  }
  runtime::Task<void> stop() override { co_await control_.stop(); }
  runtime::Task<std::optional<ipc::resp::GameStreamStatus>> status() override {
    auto s = co_await control_.status();
    co_return s;
  }
  runtime::Task<std::optional<gamestream_host::Registration>> registration() override {
    co_return co_await signaling::collect_registration_addresses();
  }
  runtime::Task<std::optional<base::Result<gamestream_host::NativeResponse>>> handle_native_request(
      std::string viewer_id, std::string path, std::map<std::string, std::string> query) override {
    auto host = co_await control_.host();
    auto answer = co_await gamestream_host::handle_native_request(std::move(host), std::move(viewer_id),
                                                                  std::move(path), std::move(query));
    co_return std::optional<base::Result<gamestream_host::NativeResponse>>(std::move(answer));
  }
  runtime::Task<void> shutdown_sessions() override { co_await control_.shutdown_sessions(); }
  runtime::Task<void> revoke_client(std::string client_id) override {
    co_await control_.revoke_client(std::move(client_id));
  }
  runtime::Task<void> signaling_host_id(std::string id) override { co_await control_.signaling_host_id(std::move(id)); }
  runtime::Task<std::pair<gamestream_host::AuthorizeOutcome, gamestream_host::LaunchCapability>> authorize_client(
      std::string client_id, std::optional<std::string> host_id) override {
    auto issued = co_await control_.authorize_client(std::move(client_id), std::move(host_id));
    co_return issued;
  }

  // The shared capture: the WebRTC capture run is registered process-wide, so a GameStream host
  // running now or started later streams it to its sessions, which inject through its sender.
  runtime::Task<gamestream_host::CaptureDemand> capture_demand() override {
    auto host = co_await control_.host();
    auto demand = co_await gamestream_host::capture_demand(std::move(host));
    co_return demand;
  }
  std::optional<std::uint8_t> claim_owner() override { return gamestream_host::claim_owner(); }
  void release_owner() override { gamestream_host::release_owner(); }
  void mirror_state(gamestream_host::CaptureState state) override { gamestream_host::mirror_capture_state(state); }
  runtime::Task<void> wait_change(std::chrono::milliseconds limit) override {
    auto host = co_await control_.host();
    auto waiting = gamestream_host::wait_capture_change(std::move(host), limit);
    co_await std::move(waiting);
  }
  std::shared_ptr<gamestream_host::CaptureLease> register_shared_capture(gpu_pipeline::VideoCodec codec,
                                                                         std::shared_ptr<std::atomic<bool>> recovery,
                                                                         std::shared_ptr<streaming::InputSender> input,
                                                                         bool publish) override {
    std::shared_ptr<input_sender::SharedInputSender> shared;
    if (auto* channel = dynamic_cast<input_channels::ChannelInputSender*>(input.get())) shared = channel->shared();
    return gamestream_host::make_capture_lease(gamestream_host::register_shared_capture(
        static_cast<std::uint8_t>(codec), std::move(recovery), std::move(shared), publish));
  }
  void detach_capture_generation(const std::shared_ptr<gamestream_host::CaptureLease>& lease) override {
    gamestream_host::detach_capture_lease(lease);
  }

 private:
  gamestream_host::ControlPortHost control_{[] {
    gamestream_host::ControlPortHost::Seams s;
    s.read_encoder_info = [] { return host::read_encoder_info(); };
    return s;
  }()};
};

}  // namespace

std::shared_ptr<gamestream_host::GameStreamApi> worker_gamestream() {
  signaling::set_local_outbound_ipv4_source(registration_ipv4);
  return std::make_shared<WorkerGameStream>();
}

WorkerWiring default_worker_wiring() {
  WorkerWiring w;
  w.sessions = std::make_shared<platform::LogindSessions>();
  w.runner = std::make_shared<platform::SystemRunner>();
  w.sleeper = std::make_shared<ClockSleeper>();
  w.files = file_transfer::ConsoleFiles::from_sessions(w.sessions);
  return w;
}

std::shared_ptr<const streaming::SessionHooks> worker_session_hooks(
    const streaming::StreamingService& service, const std::string& signaling_url, runtime::Executor ex,
    file_transfer::SharedConsoleFiles files, std::shared_ptr<gamestream_host::GameStreamApi> gamestream) {
  auto hooks = std::make_shared<streaming::SessionHooks>();
  hooks->gamestream = std::move(gamestream);

  input_channels::InputChannelDeps input;
  input.clipboard = [](std::string text, streaming::InputMessageContext ctx) {
    return clipboard_channel::handle_clipboard_message(std::move(text), std::move(ctx.viewer_id),
                                                       std::move(ctx.assemblies), std::move(ctx.clipboard_sync));
  };
  auto input_handlers = std::make_shared<input_channels::InputChannelHandlers>(std::move(input));
  hooks->input = input_handlers;

  hooks->file_channel_handlers = [uploads = service.transfers.uploads, downloads = service.transfers.downloads,
                                  file_only_peers = service.tables.file_only_peers, signaling = service.signaling,
                                  files](const streaming::FileChannelRequest& request) {
    file_transfer::FileChannelSetup setup;
    setup.kind = request.kind;
    setup.uploads = uploads;
    setup.downloads = downloads;
    if (request.file_only_peer) {
      const auto& peer = *request.file_only_peer;
      auto send = [client = signaling](signaling::SignalingMessage m) { return signaling::send(client, std::move(m)); };
      setup.file_peer_offer =
          file_transfer::FilePeerOffer{peer.peer_connection, peer.offer_started, send, request.viewer_id};
    }
    setup.retire_companion = [file_only_peers, companion = request.companion](std::string viewer_id) {
      return retire_file_companion(file_only_peers, std::move(viewer_id), companion);
    };
    setup.files = files;
    setup.tcp_offer = [](const std::string& viewer_id) { return file_server::build_tcp_transfer_info(viewer_id); };
    return file_transfer::make_file_channel_handlers(std::move(setup));
  };
  // A viewer that goes (left, kicked, pruned) takes its direct-port capability and connections
  // with it; the last one leaves no capability at all.
  hooks->on_viewer_left = [](const std::string& viewer_id) { file_server::revoke_capability(viewer_id); };
  hooks->on_last_viewer_left = file_server::renew_capability;

  hooks->spawn_clipboard_sync = [](const runtime::Executor& on, std::string viewer_id, streaming::SharedViewers viewers,
                                   streaming::ClipboardPeers peers) {
    clipboard_channel::ClipboardRegistries registries;
    registries.viewers = std::move(viewers);
    registries.clipboard_peers = std::move(peers);
    return clipboard_channel::spawn_clipboard_sync(on, std::move(viewer_id), std::move(registries));
  };
  // A viewer on GameStream has only the companion of its WebRTC session: its Ctrl+Alt+Del and
  // restart requests come there.
  hooks->install_clipboard_companion =
      [input_handlers](rtc::DataChannel& channel, runtime::Executor executor, std::string viewer_id,
                       streaming::SharedClipboardAssemblies store, streaming::ClipboardSyncHandle relay,
                       streaming::ClipboardPeers clipboard_peers, std::weak_ptr<rtc::PeerConnection> pc) {
        clipboard_channel::install_clipboard_companion_callbacks(
            channel, std::move(executor), std::move(viewer_id), std::move(store), std::move(relay),
            std::move(clipboard_peers), std::move(pc),
            [input_handlers](const std::string& viewer, std::string_view text) {
              return input_handlers->handle_machine_request(viewer, text);
            });
      };

  hooks->upload_diagnostic_logs = [server = signaling_url](std::string request_id, std::string upload_url,
                                                           std::string upload_token) {
    return log_upload::upload_diagnostic_logs(std::move(request_id), std::move(upload_url), std::move(upload_token),
                                              server);
  };
  return hooks;
}

void bind_viewer_sessions(host::WorkerSeams& seams) {
  seams.viewers.run_signaling_receiver = [](host::ServicePtr service, std::string device_name, bool always_on) {
    return streaming::run_signaling_receiver(std::move(service), std::move(device_name), always_on);
  };
  seams.viewers.stop_signaling_receiver = [](host::ServicePtr service) {
    return streaming::stop_signaling_receiver(std::move(service));
  };
  seams.viewers.setup_viewer_session = [](std::string viewer_id, std::string viewer_name, host::ServicePtr service) {
    return streaming::setup_viewer_session(std::move(viewer_id), std::move(viewer_name), std::move(service));
  };
  seams.viewers.run_clipboard_poller = [](host::Flag running, host::ServicePtr service) {
    return host::run_clipboard_poller(std::move(running), clipboard_channel::ClipboardRegistries::of(*service));
  };
}

runtime::Task<base::Status> run_worker_webrtc_host(std::shared_ptr<host::WebRtcHost> handle,
                                                   std::shared_ptr<const host::WorkerSeams> seams,
                                                   file_transfer::SharedConsoleFiles files) {
  // The control server's capture setting: in-process capture.
  handle->direct_capture = true;
  auto installing = runtime::spawn_blocking(install_x11_clipboard_once);
  co_await std::move(installing);
  auto ex = co_await boost::asio::this_coro::executor;
  host::ServiceFactory make_service = [ex, files, gamestream = seams->gamestream](const host::WebRtcHost& h,
                                                                                  host::Flag transport_closed) {
    auto service = host::make_streaming_service(h, std::move(transport_closed), gamestream);
    service->hooks = worker_session_hooks(*service, h.signaling_url, ex, files, gamestream);
    return service;
  };
  auto running = host::run_webrtc_host(std::move(handle), std::move(seams), std::move(make_service));
  co_return co_await std::move(running);
}

host_control::ControlServerState worker_control_state(const WorkerWiring& wiring) {
  std::shared_ptr<const host::WorkerSeams> seams = wiring.seams;
  if (!seams) {
    auto real = std::make_shared<host::WorkerSeams>(host::real_worker_seams(wiring.sessions));
    bind_viewer_sessions(*real);
    real->gamestream = worker_gamestream();
    real->exit_process = wiring.exit_process;
    seams = std::move(real);
  }

  host_control::WebRtcTasks::Seams tasks;
  tasks.run_host = [seams, files = wiring.files](std::shared_ptr<host::WebRtcHost> h) {
    return run_worker_webrtc_host(std::move(h), seams, files);
  };
  tasks.gamestream = seams->gamestream;
  tasks.exit_process = wiring.exit_process;
  // WorkerHosting runs this on a detached thread of its own.
  auto stop = [runner = wiring.runner, sleeper = wiring.sleeper, exit_process = wiring.exit_process] {
    stop_service_body(*runner, *sleeper, exit_process);
  };

  host_control::ControlServerState state;
  state.hosting = std::make_shared<host_control::WorkerHosting>(std::move(tasks), std::move(stop));
  state.gamestream = seams->gamestream;
  state.port = host_control::control_port_from_env();
  state.console_uid = [sessions = wiring.sessions]() -> std::optional<uid_t> {
    if (!sessions) return std::nullopt;
    auto active = sessions->active_console_session();
    if (!active || !active->uid) return std::nullopt;
    return static_cast<uid_t>(*active->uid);
  };
  // The legacy input commands inject through the process's system input (XTest).
  state.open_input = [] { return input_sender::process_backends().system; };
  return state;
}

}  // namespace main_host
