#include "gamestream_host/session_teardown.h"

#include <vector>

#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

runtime::Task<void> wipe(SessionOutputs& out) {
  out.closed.store(true);
  {
    auto video = co_await out.video.lock();
    video->output.clear();
  }
  auto audio = co_await out.audio.lock();
  audio->output.clear();
}

}  // namespace

runtime::Task<bool> close_session_output(OutputsTable& outputs, std::uint32_t session_id) {
  std::shared_ptr<SessionOutputs> out;
  {
    auto table = co_await outputs.lock();
    auto it = table->find(session_id);
    if (it == table->end()) co_return false;
    out = std::move(it->second);
    table->erase(it);
  }
  VLOG_INFO(kGameStreamLogTarget, "Closing GameStream output for session {}", out->session_id);
  co_await wipe(*out);
  co_return true;
}

runtime::Task<void> clear_outputs(OutputsTable& outputs) {
  std::vector<std::shared_ptr<SessionOutputs>> all;
  {
    auto table = co_await outputs.lock();
    all.reserve(table->size());
    for (auto& [id, out] : *table) all.push_back(std::move(out));
    table->clear();
  }
  for (auto& out : all) co_await wipe(*out);
}

runtime::Task<void> finish_session(std::shared_ptr<InputRegistry> input, std::shared_ptr<QualityRegistry> quality,
                                   SharedSessionTable sessions, std::shared_ptr<OutputsTable> outputs,
                                   std::uint32_t session_id) {
  release_held_inputs(*input, session_id);
  co_await restore_shared_quality(*quality, *input, *sessions, session_id);
  co_await close_session_output(*outputs, session_id);
}

runtime::Task<void> reap_terminated_session(SharedSessionTable sessions, std::shared_ptr<MediaPeerTable> peers,
                                            std::uint32_t session_id) {
  co_await runtime::sleep(kReapDelay);
  bool removed = false;
  {
    auto table = co_await sessions->lock();
    auto it = table->find(session_id);
    if (it != table->end() && it->second.state == SessionState::Terminated) {
      table->erase(it);
      removed = true;
    }
  }
  if (removed && peers) peers->remove(session_id);
}

runtime::Task<bool> is_client_authorized(IpAddress peer, std::map<std::string, std::string> query,
                                         SessionTable& sessions) {
  auto id = query.find("uniqueid");
  if (id == query.end() || !is_valid_id(id->second)) co_return false;
  auto table = co_await sessions.lock();
  for (const auto& [sid, s] : *table)
    if (s.active() && s.client_id == id->second && same_ip(s.client_address.address(), peer)) co_return true;
  co_return false;
}

}  // namespace gamestream_host
