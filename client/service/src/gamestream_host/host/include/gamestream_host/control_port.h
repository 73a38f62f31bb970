#pragma once
// The control port's GameStream host: one start at a time confirms a serving host or builds,
// publishes and starts a new one and waits (15 s at most) until it serves; the stop ends it and
// its task (2 s, then the abort). The hosting task clears what still names its host when the
// host's start returns.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gamestream_api/current_host.h"
#include "gamestream_api/gamestream_api.h"
#include "messages/ipc.h"
#include "runtime/async_mutex.h"
#include "runtime/task.h"
#include "video_codec/video_codec.h"

namespace gamestream_host {

inline constexpr std::chrono::seconds kListenerWait{15};
inline constexpr std::chrono::milliseconds kReadyPoll{10};
inline constexpr std::chrono::seconds kTaskStopWait{2};

class ControlPortHost {
 public:
  struct Seams {
    // Made for every new host; the defaults are the real ones.
    std::function<base::Result<std::shared_ptr<const TlsIdentity>>()> make_identity;
    std::function<std::vector<gpu_pipeline::VideoCodec>()> codec_probe;
    // The encoder name that serverinfo reports; none when empty.
    std::function<std::optional<std::string>()> read_encoder_info;
    std::function<runtime::Task<base::Status>(std::shared_ptr<GameStreamHost>)> run_host;
    // The launch side and the session media of a new host.
    std::function<void(GameStreamHost&)> prepare;
  };
  ControlPortHost() = default;
  explicit ControlPortHost(Seams seams) : seams_(std::move(seams)) {}

  // The local IPv4 text of the serving host, or the failure text.
  runtime::Task<base::Result<std::optional<std::string>>> start(std::optional<std::string> server_name);
  // start, then the host it left must still be there: its sessions end (a start hands the
  // host to a new owner); a host gone meanwhile is "GameStream host disappeared during startup".
  runtime::Task<base::Result<std::optional<std::string>>> start_checked(std::optional<std::string> server_name);
  runtime::Task<void> stop();
  runtime::Task<std::optional<ipc::resp::GameStreamStatus>> status();
  // A launch right for `client_id`; a given `host_id` becomes the host's signaling id first.
  runtime::Task<std::pair<AuthorizeOutcome, LaunchCapability>> authorize_client(std::string client_id,
                                                                                std::optional<std::string> host_id);
  // Withdraws the client from this port's host; nothing with no host.
  runtime::Task<void> revoke_client(std::string client_id);
  // Ends every session of this port's host, which stays ready; nothing with no host.
  runtime::Task<void> shutdown_sessions();
  // The signaling server's id of this host, taken only by a ready host.
  runtime::Task<void> signaling_host_id(std::string id);
  // The host in the slot.
  runtime::Task<std::shared_ptr<GameStreamHost>> host();
  bool running() const { return running_->load(); }

 private:
  using HostSlot = runtime::AsyncMutex<std::shared_ptr<GameStreamHost>>;
  using TaskSlot = runtime::AsyncMutex<std::optional<runtime::JoinHandle<void>>>;
  runtime::Task<void> stop_task();

  Seams seams_;
  std::shared_ptr<runtime::AsyncMutex<std::monostate>> op_lock_ = std::make_shared<runtime::AsyncMutex<std::monostate>>();
  std::shared_ptr<HostSlot> host_slot_ = std::make_shared<HostSlot>();
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TaskSlot> task_slot_ = std::make_shared<TaskSlot>();
};

// The hosting task: the host's start, its error logged, then what still names the host cleared.
runtime::Task<void> run_gamestream_task(std::shared_ptr<GameStreamHost> host,
                                        std::function<runtime::Task<base::Status>(std::shared_ptr<GameStreamHost>)> run,
                                        std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<GameStreamHost>>> slot,
                                        std::shared_ptr<std::atomic<bool>> running);

}  // namespace gamestream_host
