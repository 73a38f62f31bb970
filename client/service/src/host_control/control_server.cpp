#include "host_control/control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/overloaded.h"
#include "input/input_injector.h"
#include "logging/log.h"
#include "platform/input/system_input.h"
#include "platform/net/sock_diag.h"
#include "runtime/blocking.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace host_control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::array<std::string_view, 4> kCodecs = {"auto", "h264", "h265", "av1"};

ipc::Response error_reply(std::string_view text) { return ipc::resp::Error{std::string(text)}; }

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

sockaddr_in to_sockaddr(const tcp::endpoint& ep) {
  sockaddr_in a{};
  std::memcpy(&a, ep.data(), std::min<std::size_t>(sizeof a, ep.size()));
  return a;
}

// A system input that injects nothing, when the console session has none to give.
class NoInput final : public platform::input::SystemInput {
 public:
  std::uint32_t send_input(std::span<const platform::input::Input>) override { return 0; }
  std::string last_error() override { return "no input session"; }
  bool lock_on(std::uint16_t) override { return false; }
  void key_event(std::uint16_t, std::uint16_t, std::uint32_t) override {}
  std::uint64_t focus_window() override { return 0; }
  bool post_key(std::uint64_t, bool, std::uint16_t, std::uint32_t) override { return false; }
  base::Result<platform::input::Point> cursor_position() override { return base::Err("no input session"); }
  platform::input::Point screen_size() override { return {}; }
};

runtime::Task<ipc::Response> start_webrtc(ControlServerState& state, ipc::cmd::StartWebRtc c) {
  auto op = co_await state.webrtc_op_lock->lock();
  VLOG_INFO(kIpcTarget, "Starting WebRTC streaming (host mode) to {}", c.signaling_url);
  if (state.hosting->webrtc_running()) co_return error_reply("WebRTC already running");
  auto fast_path = co_await state.hosting->launch_webrtc(WebRtcKind::HostMode, std::move(c.signaling_url),
                                                         std::move(c.access_token), std::move(c.device_name));
  if (fast_path) VLOG_WARN(kIpcTarget, "GameStream fast path is unavailable: {}", *fast_path);
  co_return ipc::resp::WebRtcStarted{};
}

runtime::Task<ipc::Response> start_always_on(ControlServerState& state, ipc::cmd::StartAlwaysOn c) {
  auto op = co_await state.webrtc_op_lock->lock();
  if (!c.access_token)
    VLOG_WARN(kIpcTarget, "StartAlwaysOn: access_token is None — server will reject RegisterDevice (auth required)");
  VLOG_INFO(kIpcTarget, "Starting WebRTC streaming (always-on mode) to {}, auth={}", c.signaling_url,
            c.access_token.has_value());
  if (c.access_token && c.refresh_token) {
    messages::AlwaysOnConfig config;
    config.signaling_url = c.signaling_url;
    config.access_token = *c.access_token;
    config.refresh_token = *c.refresh_token;
    config.device_name = c.device_name;
    state.hosting->save_always_on_config(config);
  }
  if (state.hosting->webrtc_running()) VLOG_INFO(kIpcTarget, "WebRTC already running, restarting with fresh token");
  auto fast_path = co_await state.hosting->launch_webrtc(WebRtcKind::AlwaysOn, std::move(c.signaling_url),
                                                         std::move(c.access_token), std::move(c.device_name));
  if (fast_path) VLOG_WARN(kIpcTarget, "GameStream fast path is unavailable: {}", *fast_path);
  co_return ipc::resp::AlwaysOnStarted{};
}

runtime::Task<ipc::Response> stop_webrtc(ControlServerState& state) {
  auto op = co_await state.webrtc_op_lock->lock();
  VLOG_INFO(kIpcTarget, "Stopping WebRTC streaming");
  std::string reason = "stop request";
  co_await state.hosting->stop_webrtc(std::move(reason));
  co_await state.gamestream->shutdown_sessions();
  co_return ipc::resp::WebRtcStopped{};
}

// Always-on off stays off: the stored configuration goes with the hosting, so the worker's next
// start does not restore it.
runtime::Task<ipc::Response> stop_always_on(ControlServerState& state) {
  auto op = co_await state.webrtc_op_lock->lock();
  VLOG_INFO(kIpcTarget, "Stopping always-on mode");
  state.hosting->remove_always_on_config();
  std::string reason = "always-on stopped";
  co_await state.hosting->stop_webrtc(std::move(reason));
  co_await state.gamestream->shutdown_sessions();
  co_return ipc::resp::WebRtcStopped{};
}

runtime::Task<ipc::Response> webrtc_status(ControlServerState& state) {
  const bool running = state.hosting->webrtc_running();
  auto status = co_await state.hosting->webrtc_status();
  ipc::resp::WebRtcStatus out;
  if (!status) co_return out;
  out.connected = running;
  out.viewer_connected = status->viewer_connected;
  out.connection_code = status->connection_code;
  out.device_id = status->device_id;
  co_return out;
}

runtime::Task<base::Result<ipc::Response>> start_gamestream(ControlServerState& state, ipc::cmd::StartGameStream c) {
  VLOG_INFO(kIpcTarget, "Starting GameStream host");
  std::optional<std::string> name = std::move(c.server_name);
  auto started = co_await state.gamestream->start(std::move(name));
  if (!started) co_return error_reply(started.error());
  auto registration = co_await state.gamestream->registration();
  if (!registration) co_return base::Err("GameStream endpoint registration is unavailable");
  ipc::resp::GameStreamStarted out;
  out.local_ip = *started;
  out.port = registration->port;
  out.certificate_sha256 = std::move(registration->certificate_sha256);
  out.addresses = std::move(registration->addresses);
  out.udp_candidates = std::move(registration->udp_candidates);
  co_return ipc::Response(std::move(out));
}

runtime::Task<ipc::Response> stop_gamestream(ControlServerState& state) {
  VLOG_INFO(kIpcTarget, "Stopping GameStream host");
  auto op = co_await state.gamestream_op_lock->lock();
  co_await state.gamestream->stop();
  co_return ipc::resp::GameStreamStopped{};
}

runtime::Task<ipc::Response> authorize(ControlServerState& state, ipc::cmd::AuthorizeGameStreamClient c) {
  if (!c.host_id) co_return error_reply("Authenticated signaling host ID is required");
  std::string client_id = c.client_id;
  auto [outcome, cap] = co_await state.gamestream->authorize_client(std::move(client_id), std::move(c.host_id));
  switch (outcome) {
    case gamestream_host::AuthorizeOutcome::NoHost: co_return error_reply("GameStream host not running");
    case gamestream_host::AuthorizeOutcome::InvalidHostId: co_return error_reply("Invalid signaling host ID");
    case gamestream_host::AuthorizeOutcome::NotIssued:
      co_return error_reply("GameStream capability could not be issued");
    case gamestream_host::AuthorizeOutcome::Issued: break;
  }
  co_return ipc::resp::GameStreamClientAuthorized{std::move(c.client_id), std::move(cap.host_id),
                                                  std::move(cap.launch_token), cap.expires_at_ms};
}

runtime::Task<base::Result<ipc::Response>> reply_now(base::Result<ipc::Response> r) { co_return r; }

runtime::Task<base::Result<ipc::Response>> widen(runtime::Task<ipc::Response> task) {
  auto r = co_await std::move(task);
  co_return r;
}

runtime::Task<base::Result<ipc::Response>> game_stream_status(ControlServerState& state) {
  auto status = co_await state.gamestream->status();
  if (!status) co_return ipc::Response(ipc::resp::GameStreamStatus{});
  co_return ipc::Response(std::move(*status));
}

runtime::Task<base::Result<ipc::Response>> revoke(ControlServerState& state, std::string client_id) {
  co_await state.gamestream->revoke_client(std::move(client_id));
  co_return ipc::Response(ipc::resp::Pong{});
}

runtime::Task<base::Result<ipc::Response>> control_request(ControlServerState& state,
                                                           ipc::cmd::GameStreamControlRequest c) {
  auto r =
      co_await state.gamestream->handle_native_request(std::move(c.viewer_id), std::move(c.path), std::move(c.query));
  if (!r) co_return error_reply("GameStream host not running");
  if (!*r) co_return error_reply(r->error());
  co_return ipc::Response(ipc::resp::GameStreamControlResult{(*r)->status_code, std::move((*r)->body)});
}

runtime::Task<base::Result<ipc::Response>> list_viewers(ControlServerState& state) {
  auto viewers = co_await state.hosting->list_viewers();
  co_return ipc::Response(ipc::resp::Viewers{std::move(viewers)});
}

runtime::Task<base::Result<ipc::Response>> kick(ControlServerState& state, std::string viewer_id) {
  VLOG_INFO(kIpcTarget, "Kicking viewer {}", viewer_id);
  co_await state.hosting->kick_viewer(std::move(viewer_id));
  co_return ipc::Response(ipc::resp::Pong{});
}

// Each arm only starts the command's task; the task runs once awaited, after the arms are gone,
// so no arm is a coroutine and none captures what the task needs.
runtime::Task<base::Result<ipc::Response>> dispatch(ControlServerState& state, input::InputInjector& injector,
                                                    ipc::Command command) {
  using namespace ipc::cmd;
  using Reply = runtime::Task<base::Result<ipc::Response>>;
  const ipc::Response pong = ipc::resp::Pong{};
  base::Overloaded arms{
      [](StartCapture&) -> Reply { return reply_now(error_reply(kRawFrameRefusal)); },
      [](GetFrame&) -> Reply { return reply_now(error_reply(kRawFrameRefusal)); },
      [](StopCapture&) -> Reply { return reply_now(ipc::Response(ipc::resp::CaptureStopped{})); },
      [&](Ping&) -> Reply { return reply_now(pong); },
      [](GetStatus&) -> Reply { return reply_now(ipc::Response(ipc::resp::Status{})); },
      // The input commands answer Pong whatever the injection did; the injector logs it.
      [&](MouseMove& c) -> Reply {
        injector.mouse_move(c.x, c.y);
        return reply_now(pong);
      },
      [&](MouseButton& c) -> Reply {
        injector.mouse_button(c.button, c.pressed);
        return reply_now(pong);
      },
      [&](MouseWheel& c) -> Reply {
        injector.scroll(c.delta_x, c.delta_y);
        return reply_now(pong);
      },
      [&](Key& c) -> Reply {
        injector.key(c.scan_code, c.pressed);
        return reply_now(pong);
      },
      [&](Text& c) -> Reply {
        injector.text(c.text);
        return reply_now(pong);
      },
      [&](StartWebRtc& c) -> Reply { return widen(start_webrtc(state, std::move(c))); },
      [&](StartAlwaysOn& c) -> Reply { return widen(start_always_on(state, std::move(c))); },
      [&](StopWebRtc&) -> Reply { return widen(stop_webrtc(state)); },
      [&](GetWebRtcStatus&) -> Reply { return widen(webrtc_status(state)); },
      [&](StartGameStream& c) -> Reply { return start_gamestream(state, std::move(c)); },
      [&](StopGameStream&) -> Reply { return widen(stop_gamestream(state)); },
      [&](GetGameStreamStatus&) -> Reply { return game_stream_status(state); },
      [&](SetWebRtcCodec& c) -> Reply {
        // Byte for byte: no case folding, no aliases, no trimming.
        if (std::find(kCodecs.begin(), kCodecs.end(), c.codec) == kCodecs.end())
          return reply_now(error_reply("Unsupported WebRTC fallback codec"));
        state.hosting->set_selected_codec(c.codec);
        return reply_now(pong);
      },
      [&](AuthorizeGameStreamClient& c) -> Reply { return widen(authorize(state, std::move(c))); },
      [&](RevokeGameStreamClient& c) -> Reply { return revoke(state, std::move(c.client_id)); },
      [&](GameStreamControlRequest& c) -> Reply { return control_request(state, std::move(c)); },
      [&](ShutdownService&) -> Reply {
        VLOG_INFO(kIpcTarget, "ShutdownService requested — stopping VelmoraHostService");
        state.hosting->stop_service();
        return reply_now(pong);
      },
      [&](ListViewers&) -> Reply { return list_viewers(state); },
      [&](StopAlwaysOn&) -> Reply { return widen(stop_always_on(state)); },
      [&](KickViewer& c) -> Reply { return kick(state, std::move(c.viewer_id)); },
  };
  auto work = std::visit(arms, command);
  auto r = co_await std::move(work);
  co_return r;
}

}  // namespace

runtime::Task<base::Result<ipc::Response>> handle_command(ControlServerState state, input::InputInjector& injector,
                                                          std::string_view body) {
  auto decoded = ipc::decode_command(body);
  if (!decoded) co_return base::Err(decoded.error().display());
  auto command = std::move(*decoded);
  auto r = co_await dispatch(state, injector, std::move(command));
  co_return r;
}

runtime::Task<base::Status> write_response(tcp::socket& socket, const ipc::Response& response) {
  std::string text = ipc::encode_response(response);
  if (text.size() > kMaxFrame) co_return base::Err("IPC response exceeds size limit");
  std::array<std::uint8_t, 4> len{};
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));

  // Both writes share one deadline; a peer that stops reading cannot hold the connection.
  auto both = [&]() -> runtime::Task<base::Status> {
    boost::system::error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_write(socket, asio::buffer(len), tok);
    if (ec) co_return base::Err(ec.message());
    co_await asio::async_write(socket, asio::buffer(text), tok);
    if (ec) co_return base::Err(ec.message());
    co_return base::ok();
  };
  auto task = both();
  auto r = co_await runtime::timeout(kWriteDeadline, std::move(task));
  if (!r) co_return base::Err("IPC response write timed out");
  co_return std::move(*r);
}

runtime::Task<base::Status> serve_connection(ControlServerState state, tcp::socket socket, std::string peer,
                                             PeerCheck check) {
  std::shared_ptr<platform::input::SystemInput> system;
  if (state.open_input) system = state.open_input();
  if (!system) system = std::make_shared<NoInput>();
  input::InputInjector injector(system);  // logs the screen size it uses

  std::vector<char> buffer(1024, 0);
  std::array<std::uint8_t, 4> len{};
  boost::system::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    co_await asio::async_read(socket, asio::buffer(len), tok);
    if (ec) break;
    const std::uint32_t n =
        std::uint32_t(len[0]) | std::uint32_t(len[1]) << 8 | std::uint32_t(len[2]) << 16 | std::uint32_t(len[3]) << 24;
    // Checked before anything is allocated for the body.
    if (n == 0) co_return base::Err("empty IPC command; closing control connection");
    if (n > kMaxFrame) co_return base::Err("IPC command exceeds size limit; closing control connection");
    if (buffer.size() < n) buffer.resize(n, 0);
    co_await asio::async_read(socket, asio::buffer(buffer.data(), n), tok);
    if (ec) break;
    std::string_view body(buffer.data(), n);
    // The sender may have gone since the connection was accepted; its socket must still be
    // its own before anything is done on its word.
    if (check) {
      auto vouched = co_await check();
      if (!vouched) {
        VLOG_WARN(kIpcTarget, "Refused control connection from {}: {}", peer, vouched.error());
        co_return base::ok();
      }
    }
    auto result = co_await handle_command(state, injector, body);
    ipc::Response reply;
    if (result) {
      reply = std::move(*result);
    } else {
      VLOG_ERROR(kIpcTarget, "Command error: {}", result.error());
      reply = ipc::resp::Error{std::string(result.error())};
    }
    auto written = co_await write_response(socket, reply);
    if (!written) co_return written;
  }
  co_return base::ok();
}

bool peer_allowed(uid_t owner, std::optional<uid_t> console_uid) {
  return owner == 0 || owner == ::geteuid() || (console_uid && owner == *console_uid);
}

namespace {

// Who holds the far end: the uid of the socket's row, accepted only while a process holds it
// (a closed socket's row says uid 0) and while it is one of the users the port serves.
base::Result<platform::net::TcpSocketEntry> peer_entry(const ControlServerState& state, sockaddr_in src,
                                                       sockaddr_in dst) {
  auto entry = platform::net::tcp_socket_entry(src, dst);
  if (!entry) return entry.err();
  if (entry->inode == 0) return base::Err("socket no longer held by any process");
  std::optional<uid_t> console = state.console_uid ? state.console_uid() : std::nullopt;
  if (!peer_allowed(entry->uid, console)) return base::Err("socket owned by uid " + std::to_string(entry->uid));
  return entry;
}

runtime::Task<void> connection_task(ControlServerState state, tcp::socket socket, std::string peer) {
  try {
    boost::system::error_code e1, e2;
    auto remote = socket.remote_endpoint(e1);
    auto local = socket.local_endpoint(e2);
    if (e1 || e2) {
      VLOG_WARN(kIpcTarget, "Refused control connection from {}: {}", peer, "no endpoints");
      co_return;
    }
    const sockaddr_in src = to_sockaddr(remote), dst = to_sockaddr(local);
    // Netlink round trips: kept off the run-time threads.
    auto lookup = runtime::spawn_blocking([state, src, dst] { return peer_entry(state, src, dst); });
    auto owner = co_await std::move(lookup);
    if (!owner) {
      VLOG_WARN(kIpcTarget, "Refused control connection from {}: {}", peer, owner.error());
      co_return;
    }
    // Before each command: the same socket, still connected, still an allowed user's.
    PeerCheck check = [state, src, dst, inode = owner->inode]() -> runtime::Task<base::Status> {
      auto again = runtime::spawn_blocking([state, src, dst, inode]() -> base::Status {
        auto entry = peer_entry(state, src, dst);
        if (!entry) return entry.err();
        if (entry->inode != inode) return base::Err("socket replaced since it connected");
        if (!platform::net::is_live(*entry)) return base::Err("socket closed by its owner");
        return base::ok();
      });
      co_return co_await std::move(again);
    };
    auto r = co_await serve_connection(state, std::move(socket), peer, std::move(check));
    if (!r) VLOG_ERROR(kIpcTarget, "Client {} error: {}", peer, r.error());
  } catch (const std::exception& e) {
    VLOG_ERROR(kIpcTarget, "Client {} error: {}", peer, e.what());
  }
  VLOG_INFO(kIpcTarget, "Client {} disconnected", peer);
}

}  // namespace

runtime::Task<void> accept_loop(ControlServerState state, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ex);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      VLOG_ERROR(kIpcTarget, "Accept error: {}", ec.message());
      continue;
    }
    boost::system::error_code pe;
    auto remote = socket.remote_endpoint(pe);
    std::string peer = pe ? std::string("unknown") : endpoint_text(remote);
    VLOG_INFO(kIpcTarget, "Client connected from {}", peer);
    auto task = connection_task(state, std::move(socket), std::move(peer));
    (void)runtime::spawn(ex, std::move(task));
  }
}

std::uint16_t control_port_from_env() {
  const char* value = std::getenv(kControlPortEnv);
  if (!value || !*value) return kControlPort;
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(value, &end, 10);
  const bool digits = *value >= '0' && *value <= '9';
  if (digits && errno == 0 && end && *end == '\0' && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
  VLOG_WARN(kIpcTarget, "{}='{}' is not a port number; serving on {}", kControlPortEnv, value, kControlPort);
  return kControlPort;
}

runtime::Task<base::Status> run_server(ControlServerState state) {
  const std::string address = "127.0.0.1:" + std::to_string(state.port);
  VLOG_INFO(kIpcTarget, "Starting capture server on {}", address);
  auto ex = co_await asio::this_coro::executor;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), state.port);
  // A port taken by someone else (another local user may bind it first) must not end the
  // worker: hosting goes on without the port and the bind is tried again.
  std::optional<runtime::TimePoint> last_report;
  for (;;) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Our own connections in TIME_WAIT from before a restart must not block the bind; a live
    // listener of anyone else still does.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      VLOG_INFO(kIpcTarget, "Capture server listening on {}", address);
      co_await accept_loop(std::move(state), std::move(acceptor));
      co_return base::ok();
    }
    const auto now = runtime::Clock::now();
    if (!last_report) {
      VLOG_ERROR(kIpcTarget, "Control port {} unavailable: {}; hosting goes on without it, retrying every {} s",
                 address, ec.message(), kBindRetry.count());
      last_report = now;
    } else if (now - *last_report >= kBindReport) {
      VLOG_WARN(kIpcTarget, "Control port {} still unavailable: {}", address, ec.message());
      last_report = now;
    }
    co_await runtime::sleep(kBindRetry);
  }
}

}  // namespace host_control
