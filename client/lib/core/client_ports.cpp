#include "client_ports.h"

#include <cassert>

namespace app {

ClientPorts::ClientPorts(Parts parts)
    : auth_(std::move(parts.auth)),
      settings_(std::move(parts.settings)),
      preferences_(std::move(parts.preferences)),
      diagnostics_(std::move(parts.diagnostics)) {
  assert(auth_ && settings_ && preferences_ && diagnostics_);
}

ClientPorts::~ClientPorts() = default;

}  // namespace app
