#include "file_services.h"

#include "file_transfer_service.h"
#include "session_lifecycle.h"

namespace app {

FileServices::FileServices(Clock& clock) : clock_(clock) {}
FileServices::~FileServices() = default;

FileTransfers& FileServices::transfers() {
  return made_.once(transfers_, [this] { return std::make_unique<FileTransfers>(clock_); });
}

RemoteSessionExternalActivity& FileServices::externalActivity() {
  return made_.once(externalActivity_, [] { return std::make_unique<RemoteSessionExternalActivity>(); });
}

}  // namespace app
