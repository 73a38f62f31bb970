// The file transfers behind the remote screen's port (start-up puts them in place).
#pragma once

namespace app {

class RemoteScreenFilesPort;

// Fills `port` with the container's FileTransfers and the file browser's texts.
void useFileTransfers(RemoteScreenFilesPort& port);

}  // namespace app
