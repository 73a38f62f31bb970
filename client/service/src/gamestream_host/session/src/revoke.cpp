// Apart from the rest of the teardown: only programs that revoke link revoke_client.
#include "gamestream_host/session_teardown.h"

#include "gamestream_api/current_host.h"

namespace gamestream_host {

runtime::Task<bool> revoke_client_if_running(std::string client_id) {
  auto host = current_host();
  if (!host) co_return false;
  auto revoking = revoke_client(std::move(host), std::move(client_id));
  co_await std::move(revoking);
  co_return true;
}

}  // namespace gamestream_host
