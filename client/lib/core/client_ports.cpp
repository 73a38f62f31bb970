#include "client_ports.h"

#include <cassert>

namespace app {

ClientPorts::ClientPorts(Adapters adapters)
    : auth_(std::move(adapters.auth)),
      settings_(std::move(adapters.settings)),
      preferences_(std::move(adapters.preferences)),
      diagnostics_(std::move(adapters.diagnostics)) {
  assert(auth_ && settings_ && preferences_ && diagnostics_);
}

ClientPorts::~ClientPorts() = default;

}  // namespace app
