#pragma once
// The local control port 127.0.0.1:27183: u32 little-endian framed JSON requests, one reply per
// request, served only to local peers whose socket belongs to root, to us or to the console
// user. The hosting work behind the commands is reached through `Hosting` and the GameStream
// host's interface, so the worker binds the real WebRTC and GameStream hosts and tests bind fakes.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gamestream_api/gamestream_api.h"
#include "host_core/webrtc_host.h"
#include "messages/documents.h"
#include "messages/ipc.h"
#include "runtime/async_mutex.h"
#include "runtime/core.h"

namespace platform::input {
class SystemInput;
}
namespace input {
class InputInjector;
}

namespace host_control {

inline constexpr const char* kIpcTarget = "velmora_host::ipc";
inline constexpr std::uint16_t kControlPort = 27183;
// Moves the port off 27183 (a demo host beside the machine's own app); the client library reads
// the same variable.
inline constexpr const char* kControlPortEnv = "VELMORA_CONTROL_PORT";
inline constexpr std::size_t kMaxFrame = 262144;
inline constexpr std::chrono::seconds kWriteDeadline{5};
// While the port cannot be bound: a new try this often, and a WARN this often after the ERROR.
inline constexpr std::chrono::seconds kBindRetry{5};
inline constexpr std::chrono::seconds kBindReport{60};
inline constexpr std::string_view kRawFrameRefusal =
    "Raw frame transfer over the control port is disabled; video is delivered by the streaming pipeline";

enum class WebRtcKind { HostMode, AlwaysOn, AutoStart };

// The WebRTC hosting operations the commands drive (the GameStream ones go to the state's
// GameStream host).
class Hosting {
 public:
  virtual ~Hosting() = default;

  // WebRTC side. `launch_webrtc` is the whole start procedure (stop of a leftover task with the
  // kind's reason, GameStream fast path, new host, task); it gives the fast path's failure text.
  virtual bool webrtc_running() = 0;
  virtual runtime::Task<std::optional<std::string>> launch_webrtc(WebRtcKind kind, std::string signaling_url,
                                                                  std::optional<std::string> access_token,
                                                                  std::string device_name) = 0;
  // Stops with the 12 s limit; may end the process instead of returning.
  virtual runtime::Task<void> stop_webrtc(std::string reason) = 0;
  // The status record of the host object in the slot; nothing with no host object.
  virtual runtime::Task<std::optional<host::WebRtcHostStatus>> webrtc_status() = 0;
  virtual runtime::Task<std::vector<ipc::ViewerEntry>> list_viewers() = 0;
  // Sends PeerDisconnected and closes the viewer's peers when a streaming service exists.
  virtual runtime::Task<void> kick_viewer(std::string viewer_id) = 0;

  // Process-wide effects.
  virtual void save_always_on_config(const messages::AlwaysOnConfig& config) = 0;
  virtual void remove_always_on_config() = 0;
  virtual void set_selected_codec(std::string_view codec) = 0;
  // Starts the detached stop thread and returns at once.
  virtual void stop_service() = 0;
};

// One record for the worker; copies share everything.
struct ControlServerState {
  std::shared_ptr<Hosting> hosting;
  std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host();
  std::shared_ptr<runtime::AsyncMutex<std::monostate>> webrtc_op_lock =
      std::make_shared<runtime::AsyncMutex<std::monostate>>();
  std::shared_ptr<runtime::AsyncMutex<std::monostate>> gamestream_op_lock =
      std::make_shared<runtime::AsyncMutex<std::monostate>>();
  std::uint16_t port = kControlPort;
  // The input of the console session, opened anew for each connection's injector.
  std::function<std::shared_ptr<platform::input::SystemInput>()> open_input;
  // The console session's user, when one is signed in.
  std::function<std::optional<uid_t>()> console_uid;
};

// Decodes and performs one request; a failure is a body that does not decode or a GameStream
// start without registration data.
runtime::Task<base::Result<ipc::Response>> handle_command(ControlServerState state, input::InputInjector& injector,
                                                          std::string_view body);

// Encodes and writes one reply frame within the 5 s deadline.
runtime::Task<base::Status> write_response(boost::asio::ip::tcp::socket& socket, const ipc::Response& response);

// Asked before each complete command is acted on; an error refuses it and ends the connection.
using PeerCheck = std::function<runtime::Task<base::Status>()>;

// Serves one accepted connection; an error for broken framing or a failed reply.
runtime::Task<base::Status> serve_connection(ControlServerState state, boost::asio::ip::tcp::socket socket,
                                             std::string peer, PeerCheck check = {});

// Whether the owner of the connecting socket may use the port: root, our own user or the
// console user.
bool peer_allowed(uid_t owner, std::optional<uid_t> console_uid);

// The port to serve: `kControlPortEnv` when it holds a number 1..65535, else 27183 (with a WARN
// for a value that is not one).
std::uint16_t control_port_from_env();

// Binds 127.0.0.1:<port> and accepts for ever. While the bind fails it tries again every 5 s
// (one ERROR, then a WARN each minute), so it never returns an error.
runtime::Task<base::Status> run_server(ControlServerState state);

// The same with the listener bound already (tests bind port 0 and read the port back).
runtime::Task<void> accept_loop(ControlServerState state, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace host_control
