#pragma once
// The GameStream host's own record beside its media: configuration, published status, the task
// state of its start, and the start, stop and publication steps. One host per start command;
// start returns only once the host has stopped or failed to start.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gamestream_api/current_host.h"
#include "gamestream_host/capabilities.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/media_task.h"
#include "gamestream_host/nvhttp_server.h"
#include "gamestream_host/standalone_capture.h"
#include "runtime/async_mutex.h"
#include "runtime/core.h"
#include "video_codec/video_codec.h"

namespace gamestream_host {

inline constexpr std::string_view kDefaultServerName = "VelmoraRemote";
inline constexpr std::string_view kCaptureHelperName = "velmora-capture";

using LaunchLock = runtime::AsyncMutex<std::monostate>;

struct GameStreamHostConfig {
  std::string server_name;
  std::string unique_id;            // 16 lower-case hex digits of a version-4 UUID
  std::string capture_helper_path;  // beside the running program
  // Frozen by start: the codec bytes (0 H.264, 1 HEVC, 2 AV1) launch and /serverinfo offer.
  std::shared_ptr<AdvertisedCodecs> codecs;
  // One for every host of the process: held while a launch registers its session.
  std::shared_ptr<LaunchLock> launch_lock;
};

struct HostControl {
  GameStreamHostConfig config;
  SharedPublishedStatus published = std::make_shared<runtime::AsyncMutex<PublishedStatus>>();
  // The client of the active session, as the control port reports it.
  std::shared_ptr<ActiveClientSlot> active_client = std::make_shared<ActiveClientSlot>();
  std::shared_ptr<std::atomic<bool>> media_running = std::make_shared<std::atomic<bool>>(false);
  // Launch rights and the signaling host id; its ready flag and published status are the host's.
  CapabilityState capabilities;
  // What the request handler calls for /serverinfo, /applist and /launch.
  std::shared_ptr<LaunchPlane> launch;
  // The encoder_info.txt text for /serverinfo; none when it cannot be read.
  std::function<std::optional<std::string>()> read_encoder_info;
  // Seams of start: the codec list (gpu_pipeline::hardware_codecs) and the session media body.
  std::function<std::vector<gpu_pipeline::VideoCodec>()> codec_probe;
  SessionMediaBody session_media;  // empty: run_session_media
  // How a session's standalone capture starts (the helper beside this program by default).
  std::shared_ptr<const CaptureSettings> capture;
};

// How a host is made; tests replace the identity.
struct HostOptions {
  std::optional<std::string> server_name;
  std::function<base::Result<std::shared_ptr<const TlsIdentity>>()> make_identity;
};

// A new host record, not yet published or started. A failed identity is logged and left absent.
std::shared_ptr<GameStreamHost> create_host(HostOptions options);

// "VelmoraRemote" when the host name cannot be read.
std::string machine_host_name();
// 16 lower-case hex digits, the 13th always '4'.
std::string new_unique_id();
// velmora-capture beside /proc/self/exe, else the bare name.
std::string capture_helper_path();

// Brings the host up and serves until it is stopped; a second call while it runs does nothing.
runtime::Task<base::Status> start(std::shared_ptr<GameStreamHost> host);
// Any thread: ready and running cleared, the capture state stopped.
void begin_stop(GameStreamHost& host);
runtime::Task<void> mark_not_ready(GameStreamHost& host);
// Publishes `host` in the process-wide slot (adopting a running worker capture).
void publish_host(const std::shared_ptr<GameStreamHost>& host);
// Empties the process-wide slot only when it still names `host`.
void clear_current_host(const std::shared_ptr<GameStreamHost>& host);

// The launch side of `host`: its capabilities and /serverinfo; it holds none of the host itself.
std::shared_ptr<LaunchPlane> make_host_launch_plane(const std::shared_ptr<GameStreamHost>& host);

// The context every NVHTTP connection gets a copy of.
NvhttpContext nvhttp_context(const GameStreamHost& host);

// "[H264, H265, AV1]".
std::string codec_list_text(const std::vector<std::uint8_t>& codecs);

}  // namespace gamestream_host
