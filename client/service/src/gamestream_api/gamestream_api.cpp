#include "gamestream_api/gamestream_api.h"

#include "runtime/time.h"

namespace gamestream_host {

runtime::Task<base::Result<std::optional<std::string>>> GameStreamApi::start(std::optional<std::string>) {
  co_return base::Err("GameStream host is not available in this worker");
}
runtime::Task<void> GameStreamApi::stop() { co_return; }
runtime::Task<void> GameStreamApi::shutdown_sessions() { co_return; }
runtime::Task<std::optional<ipc::resp::GameStreamStatus>> GameStreamApi::status() { co_return std::nullopt; }

runtime::Task<std::optional<Registration>> GameStreamApi::registration() { co_return std::nullopt; }
runtime::Task<void> GameStreamApi::signaling_host_id(std::string) { co_return; }

runtime::Task<std::pair<AuthorizeOutcome, LaunchCapability>> GameStreamApi::authorize_client(
    std::string, std::optional<std::string>) {
  co_return std::pair{AuthorizeOutcome::NoHost, LaunchCapability{}};
}
runtime::Task<void> GameStreamApi::revoke_client(std::string) { co_return; }
runtime::Task<std::optional<base::Result<NativeResponse>>> GameStreamApi::handle_native_request(
    std::string, std::string, std::map<std::string, std::string>) {
  co_return std::nullopt;
}

runtime::Task<CaptureDemand> GameStreamApi::capture_demand() { co_return CaptureDemand{}; }
std::optional<std::uint8_t> GameStreamApi::claim_owner() { return std::nullopt; }
void GameStreamApi::release_owner() {}
void GameStreamApi::mirror_state(CaptureState) {}
runtime::Task<void> GameStreamApi::wait_change(std::chrono::milliseconds limit) { co_await runtime::sleep(limit); }
std::shared_ptr<CaptureLease> GameStreamApi::register_shared_capture(gpu_pipeline::VideoCodec,
                                                                     std::shared_ptr<std::atomic<bool>>,
                                                                     std::shared_ptr<streaming::InputSender>, bool) {
  return nullptr;
}
void GameStreamApi::detach_capture_generation(const std::shared_ptr<CaptureLease>&) {}

std::shared_ptr<GameStreamApi> no_gamestream_host() {
  static const auto none = std::make_shared<GameStreamApi>();
  return none;
}

}  // namespace gamestream_host
