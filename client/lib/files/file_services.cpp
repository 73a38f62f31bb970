#include "file_services.h"

#include "file_transfer_service.h"
#include "session_lifecycle.h"

namespace app {

FileServices::FileServices() = default;
FileServices::~FileServices() = default;

FileTransfers& FileServices::transfers() {
  return made_.once(transfers_, [] { return std::make_unique<FileTransfers>(); });
}

RemoteSessionExternalActivity& FileServices::externalActivity() {
  return made_.once(externalActivity_, [] { return std::make_unique<RemoteSessionExternalActivity>(); });
}

}  // namespace app
