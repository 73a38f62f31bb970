#include "gamestream_host/revocation.h"

#include "gamestream_host/host_state.h"
#include "gamestream_host/peer_table.h"
#include "gamestream_host/session_quality.h"
#include "gamestream_host/session_teardown.h"

namespace gamestream_host {
namespace {

std::shared_ptr<GameStreamPortBlock> port_block_of(GameStreamHost& host) {
  std::lock_guard l(host.udp_network_mu);
  return host.udp_network;
}

}  // namespace

runtime::Task<void> end_removed_sessions(std::vector<std::uint32_t> ids, std::shared_ptr<HostMedia> media,
                                         std::shared_ptr<GameStreamPortBlock> block) {
  if (ids.empty()) co_return;
  for (std::uint32_t id : ids) {
    co_await close_session_output(*media->outputs, id);
    release_held_inputs(*media->input, id);
    co_await restore_shared_quality(*media->quality, *media->input, *media->sessions, id);
    if (block && block->peer_registry) block->peer_registry->remove(id);
  }
}

runtime::Task<void> revoke_client(std::shared_ptr<GameStreamHost> host, std::string client_id) {
  HostControl& control = *host->control;
  auto launch = co_await control.config.launch_lock->lock();
  std::vector<std::string> list;
  {
    auto table = co_await control.capabilities.table->lock();
    std::erase_if(*table, [&](const auto& e) { return e.second.client_id == client_id; });
    prune_expired_capabilities(*table, base::SteadyClock::now());
    list = publish_authorized_clients(*table);
  }
  std::vector<std::uint32_t> ids;
  {
    auto sessions = co_await host->media->sessions->lock();
    for (auto it = sessions->begin(); it != sessions->end();) {
      if (it->second.client_id == client_id) {
        ids.push_back(it->first);
        it = sessions->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!ids.empty()) {
    co_await end_removed_sessions(std::move(ids), host->media, port_block_of(*host));
    host->media->demand_changed.notify_one();
  }
  std::optional<std::string> replacement;
  {
    auto sessions = co_await host->media->sessions->lock();
    for (const auto& [id, s] : *sessions) {
      if (s.active() && s.client_id != client_id) {
        replacement = s.client_id;
        break;
      }
    }
  }
  {
    auto status = co_await control.published->lock();
    status->authorized_clients = std::move(list);
  }
  auto active = co_await control.active_client->lock();
  if (*active && **active == client_id) *active = replacement;
}

runtime::Task<void> shutdown_sessions(std::shared_ptr<GameStreamHost> host) {
  HostControl& control = *host->control;
  auto launch = co_await control.config.launch_lock->lock();
  const bool was_ready = host->ready->exchange(false);
  {
    auto id = co_await control.capabilities.host_id->lock();
    id->reset();
  }
  {
    auto table = co_await control.capabilities.table->lock();
    table->clear();
  }
  {
    auto sessions = co_await host->media->sessions->lock();
    sessions->clear();
  }
  host->media->demand_changed.notify_one();
  co_await clear_outputs(*host->media->outputs);
  clear_input_registry(*host->media->input);
  {
    std::lock_guard l(host->media->quality->mu);
    host->media->quality->entries.clear();
  }
  control.media_running->store(false);
  if (auto block = port_block_of(*host); block && block->peer_registry) block->peer_registry->clear();
  {
    auto status = co_await control.published->lock();
    status->authorized_clients.clear();
  }
  {
    auto active = co_await control.active_client->lock();
    active->reset();
  }
  if (was_ready && host->running->load()) host->ready->store(true);
}

}  // namespace gamestream_host
