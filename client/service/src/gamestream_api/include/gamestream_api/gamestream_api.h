#pragma once
// What the WebRTC side of the worker asks of a GameStream host, in one interface: its start and
// stop for the control port, the admission of a viewer (a one-time launch right), the relay of a
// viewer's control requests, the revocation of a client, the shared capture, and what the host
// advertises in the signaling registration. The GameStream host implements it from above the
// WebRTC host and the worker binds it; every default answers as when no GameStream host exists
// in this worker, so a fake overrides only what it watches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gamestream_api/shared_capture.h"
#include "messages/ipc.h"
#include "messages/signaling.h"
#include "runtime/task.h"
#include "video_codec/video_codec.h"

namespace streaming {
class InputSender;
}

namespace gamestream_host {

// What the serving host publishes for the signaling registration and the control port's start
// reply.
struct Registration {
  std::vector<std::string> addresses;
  std::uint16_t port = 47989;
  std::string certificate_sha256;
  signaling::GameStreamUdpCandidates udp_candidates;
};

// A one-time launch right issued to an authorised client.
struct LaunchCapability {
  std::string host_id;
  std::string launch_token;
  std::int64_t expires_at_ms = 0;
};

enum class AuthorizeOutcome { Issued, NoHost, InvalidHostId, NotIssued };

// A GameStream host's answer to a relayed control request.
struct NativeResponse {
  std::uint16_t status_code = 0;
  std::string body;
};

class GameStreamApi {
 public:
  virtual ~GameStreamApi() = default;

  // ---- The control port ----

  // Creates, publishes and starts a host (or confirms the serving one) and ends its sessions;
  // the local address text it serves on, if known. Without a name the host takes the machine's;
  // an empty name counts as given.
  virtual runtime::Task<base::Result<std::optional<std::string>>> start(std::optional<std::string> server_name);
  // Stops the published host and ends its task; nothing with no host.
  virtual runtime::Task<void> stop();
  // Ends the GameStream sessions, leaving the host running; nothing with no host.
  virtual runtime::Task<void> shutdown_sessions();
  // Nothing with no host.
  virtual runtime::Task<std::optional<ipc::resp::GameStreamStatus>> status();

  // ---- Registration ----

  // The fields the serving host advertises; none while no ready host serves.
  virtual runtime::Task<std::optional<Registration>> registration();
  // The signaling server's id of this host, reported by the signaling reader on registration.
  virtual runtime::Task<void> signaling_host_id(std::string id);

  // ---- Clients ----

  // Issues a launch right for `client_id` (a viewer id in admission). A given `host_id` is stored
  // as the host's signaling id first (InvalidHostId when refused). NoHost while no ready host runs.
  virtual runtime::Task<std::pair<AuthorizeOutcome, LaunchCapability>> authorize_client(
      std::string client_id, std::optional<std::string> host_id);
  // Withdraws the client's launch rights and ends its sessions; nothing with no host.
  virtual runtime::Task<void> revoke_client(std::string client_id);
  // A viewer's control request (/launch, /cancel, /serverinfo) answered by the host, or its
  // failure text. None: no GameStream host here (each caller words that answer itself).
  virtual runtime::Task<std::optional<base::Result<NativeResponse>>> handle_native_request(
      std::string viewer_id, std::string path, std::map<std::string, std::string> query);

  // ---- The shared capture ----

  // No host: no sessions.
  virtual runtime::Task<CaptureDemand> capture_demand();
  // The running host's shared-capture owner byte: claim 0 -> 1 gives the byte found when another
  // owner held it (none: claimed, or no host); release 1 -> 0.
  virtual std::optional<std::uint8_t> claim_owner();
  virtual void release_owner();
  // Mirrors a published capture state into the running host.
  virtual void mirror_state(CaptureState state);
  // Waits at most `limit` for the running host's change notification; no host: the whole limit.
  virtual runtime::Task<void> wait_change(std::chrono::milliseconds limit);
  // Registers a capture run; null when no host takes it.
  virtual std::shared_ptr<CaptureLease> register_shared_capture(gpu_pipeline::VideoCodec codec,
                                                                std::shared_ptr<std::atomic<bool>> recovery,
                                                                std::shared_ptr<streaming::InputSender> input,
                                                                bool publish);
  virtual void detach_capture_generation(const std::shared_ptr<CaptureLease>& lease);
};

// The answers of a worker with no GameStream host, shared.
std::shared_ptr<GameStreamApi> no_gamestream_host();

}  // namespace gamestream_host
