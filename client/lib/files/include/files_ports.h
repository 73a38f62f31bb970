// The file transfers behind the remote screen's port (the composition root puts them in place).
#pragma once

namespace app {

class FileServices;
class RemoteScreenFilesPort;

// Fills `port` with the transfers of `files` (made on first use) and the file browser's texts.
void useFileTransfers(RemoteScreenFilesPort& port, FileServices& files);

}  // namespace app
