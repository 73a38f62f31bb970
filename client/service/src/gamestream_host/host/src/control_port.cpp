#include "gamestream_host/control_port.h"

#include <boost/asio/this_coro.hpp>

#include "gamestream_host/host_state.h"
#include "gamestream_host/revocation.h"
#include "gamestream_host/stun.h"
#include "gamestream_host/upnp_mapping.h"
#include "logging/log.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;

// From the host's status snapshot, which also lets expired launch rights go.
runtime::Task<std::optional<std::string>> local_address_of(GameStreamHost& host) {
  auto status = co_await refresh_authorized_clients(host.control->capabilities);
  co_return std::move(status.local_address);
}

}  // namespace

runtime::Task<void> run_gamestream_task(std::shared_ptr<GameStreamHost> host,
                                        std::function<runtime::Task<base::Status>(std::shared_ptr<GameStreamHost>)> run,
                                        std::shared_ptr<runtime::AsyncMutex<std::shared_ptr<GameStreamHost>>> slot,
                                        std::shared_ptr<std::atomic<bool>> running) {
  auto started = run ? run(host) : start(host);
  auto outcome = co_await std::move(started);
  if (!outcome) VLOG_ERROR(kGameStreamLogTarget, "GameStream host error: {}", outcome.error());
  clear_current_host(host);
  auto held = co_await slot->lock();
  if (*held == host) {
    held->reset();
    running->exchange(false);
  }
}

runtime::Task<void> ControlPortHost::stop_task() {
  std::optional<runtime::JoinHandle<void>> handle;
  {
    auto slot = co_await task_slot_->lock();
    handle = std::move(*slot);
    slot->reset();
  }
  if (!handle) co_return;
  auto waited = co_await runtime::timeout(kTaskStopWait, handle->join());
  if (waited) co_return;
  VLOG_WARN(kGameStreamLogTarget, "GameStream task did not terminate in 2s; aborting it");
  handle->abort();
  (void)co_await handle->join();
}

runtime::Task<base::Result<std::optional<std::string>>> ControlPortHost::start(std::optional<std::string> server_name) {
  auto op = co_await op_lock_->lock();
  {
    auto slot = co_await host_slot_->lock();
    std::shared_ptr<GameStreamHost> old = *slot;
    if (old && old->ready->load()) {
      running_->exchange(true);
      slot.release();
      auto local = co_await local_address_of(*old);
      co_return local;
    }
    if (old) {
      begin_stop(*old);
      clear_current_host(old);
      slot->reset();
      // A stale host leaves the slot before its task is stopped.
      slot.release();
      co_await stop_task();
      running_->exchange(false);
    } else {
      slot.release();
      co_await stop_task();
    }
  }

  auto host = create_host(HostOptions{std::move(server_name), seams_.make_identity});
  if (seams_.codec_probe) host->control->codec_probe = seams_.codec_probe;
  if (seams_.read_encoder_info) host->control->read_encoder_info = seams_.read_encoder_info;
  if (seams_.prepare) seams_.prepare(*host);
  publish_host(host);
  {
    auto slot = co_await host_slot_->lock();
    *slot = host;
  }
  running_->exchange(true);
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = runtime::spawn(ex, run_gamestream_task(host, seams_.run_host, host_slot_, running_));
  {
    auto slot = co_await task_slot_->lock();
    *slot = std::move(task);
  }

  const auto deadline = runtime::Clock::now() + kListenerWait;
  for (;;) {
    if (host->ready->load()) {
      auto local = co_await local_address_of(*host);
      co_return local;
    }
    if (!running_->load() && !host->running->load()) co_return base::Err("GameStream listener startup failed");
    if (runtime::Clock::now() >= deadline) break;
    co_await runtime::sleep_until(std::min(deadline, runtime::Clock::now() + kReadyPoll));
  }
  begin_stop(*host);
  clear_current_host(host);
  {
    auto slot = co_await host_slot_->lock();
    if (*slot == host) slot->reset();
  }
  co_await stop_task();
  running_->exchange(false);
  co_return base::Err("Timed out waiting for GameStream listeners");
}

runtime::Task<base::Result<std::optional<std::string>>> ControlPortHost::start_checked(
    std::optional<std::string> server_name) {
  auto started = co_await start(std::move(server_name));
  if (!started) co_return started;
  std::shared_ptr<GameStreamHost> host = co_await this->host();
  if (!host) co_return base::Err("GameStream host disappeared during startup");
  co_await gamestream_host::shutdown_sessions(std::move(host));
  co_return started;
}

runtime::Task<void> ControlPortHost::stop() {
  auto op = co_await op_lock_->lock();
  std::shared_ptr<GameStreamHost> host;
  {
    auto slot = co_await host_slot_->lock();
    host = std::move(*slot);
    slot->reset();
  }
  {
    std::lock_guard lifecycle(host_lifecycle_lock());
    publish_current_host(nullptr);
  }
  if (host) {
    begin_stop(*host);
    co_await gamestream_host::shutdown_sessions(host);
  }
  host.reset();
  co_await stop_task();
  // A task aborted before its own teardown leaves the forwardings to this stop.
  co_await unmap_gamestream_ports();
  running_->exchange(false);
}

runtime::Task<std::shared_ptr<GameStreamHost>> ControlPortHost::host() {
  auto slot = co_await host_slot_->lock();
  co_return *slot;
}

runtime::Task<std::pair<AuthorizeOutcome, LaunchCapability>> ControlPortHost::authorize_client(
    std::string client_id, std::optional<std::string> host_id) {
  std::pair<AuthorizeOutcome, LaunchCapability> out{AuthorizeOutcome::NoHost, {}};
  auto host = co_await this->host();
  if (!host || !host->control) co_return out;
  const CapabilityState& caps = host->control->capabilities;
  if (host_id) {
    const bool stored = co_await set_signaling_host_id(caps, *host_id);
    if (!stored) {
      out.first = AuthorizeOutcome::InvalidHostId;
      co_return out;
    }
  } else if (!host->ready->load()) {
    // A viewer's admission asks only a ready host.
    co_return out;
  }
  auto issued = co_await gamestream_host::authorize_client(caps, std::move(client_id));
  if (!issued) {
    out.first = AuthorizeOutcome::NotIssued;
    co_return out;
  }
  out.first = AuthorizeOutcome::Issued;
  out.second.host_id = issued->host_id;
  out.second.launch_token = issued->launch_token;
  out.second.expires_at_ms = issued->expires_at_ms;
  co_return out;
}

runtime::Task<void> ControlPortHost::revoke_client(std::string client_id) {
  auto host = co_await this->host();
  if (!host || !host->control) co_return;
  co_await gamestream_host::revoke_client(std::move(host), std::move(client_id));
}

runtime::Task<void> ControlPortHost::shutdown_sessions() {
  auto host = co_await this->host();
  if (!host || !host->control) co_return;
  co_await gamestream_host::shutdown_sessions(std::move(host));
}

runtime::Task<void> ControlPortHost::signaling_host_id(std::string id) {
  auto host = co_await this->host();
  if (!host || !host->control || !host->ready->load()) co_return;
  (void)co_await set_signaling_host_id(host->control->capabilities, std::move(id));
}

runtime::Task<std::optional<ipc::resp::GameStreamStatus>> ControlPortHost::status() {
  auto host = co_await this->host();
  if (!host) co_return std::nullopt;
  ipc::resp::GameStreamStatus out;
  {
    auto status = co_await refresh_authorized_clients(host->control->capabilities);
    out.local_ip = status.local_address;
    out.paired_clients = std::move(status.authorized_clients);
  }
  {
    auto active = co_await host->control->active_client->lock();
    out.active_session = *active;
  }
  if (host->tls_identity) out.certificate_sha256 = host->tls_identity->certificate_sha256;
  out.running = host->ready->load();
  co_return out;
}

}  // namespace gamestream_host
