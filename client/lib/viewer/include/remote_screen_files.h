// What the remote screen takes from the files feature, which is built over the viewer: where a
// session's file channel goes, uploads to the host's Desktop, and the texts of a dropped URL and
// a speed. The shell puts the files feature's own in place (useFileTransfers); without one the
// screen's file actions report that there are none.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

#include "async_task.h"

namespace app {

class SessionDataChannel;

class RemoteScreenFiles {
 public:
  virtual ~RemoteScreenFiles() = default;
  // Hands the session's file channel to its transfers, while they are there.
  virtual std::function<void(std::shared_ptr<SessionDataChannel>)> fileChannelSink(const QString& sessionId) = 0;
  // One local file to the host's Desktop; progress as (fraction done, bytes per second).
  virtual Future<base::Status> uploadToDesktop(QString sessionId, QString localPath,
                                               std::function<void(double, double)> onProgress) = 0;
  // A dropped URL as a local path.
  virtual QString localPath(const QVariant& url) const = 0;
  // "1.5 MB/s".
  virtual QString speedText(double bytesPerSecond) const = 0;
};

// The one in use, in the viewer's services.
class RemoteScreenFilesPort {
 public:
  RemoteScreenFiles* get() const { return files_.get(); }
  void set(std::unique_ptr<RemoteScreenFiles> files) { files_ = std::move(files); }

 private:
  std::unique_ptr<RemoteScreenFiles> files_;
};

}  // namespace app
