// The files' part of the composition root: the file transfers of each session and the count of
// activities over a remote screen (the file browser's).
#pragma once

#include <QString>

#include "core_services.h"

namespace app {

class FileTransfers;
class RemoteSessionExternalActivity;

class FileServices {
 public:
  explicit FileServices(Clock& clock);
  ~FileServices();
  FileServices(const FileServices&) = delete;
  FileServices& operator=(const FileServices&) = delete;

  FileTransfers& transfers();
  RemoteSessionExternalActivity& externalActivity();
  // The local folder the upload (false) or download (true) picker last took, this run.
  QString& lastLocalFolder(bool download) { return download ? lastDownloadFolder_ : lastUploadFolder_; }

 private:
  QString lastUploadFolder_, lastDownloadFolder_;
  Clock& clock_;
  FileTransfers* transfers_ = nullptr;
  RemoteSessionExternalActivity* externalActivity_ = nullptr;
  MadeOnFirstUse made_;
};

}  // namespace app
