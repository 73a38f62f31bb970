// The partial file of one download, written in arrival order by a thread of its own so that a
// slow disk never holds the UI loop; results come back to the loop. The file is created
// exclusively and never through a link; committing renames it over the target, so a failed
// rename leaves the old target in place.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "services/async_task.h"

namespace app {

class DownloadWriter {
 public:
  // Throws std::runtime_error with the reason when the file cannot be created.
  static std::shared_ptr<DownloadWriter> create(const QString& partialPath);
  ~DownloadWriter();
  DownloadWriter(const DownloadWriter&) = delete;
  DownloadWriter& operator=(const DownloadWriter&) = delete;

  const QString& partialPath() const { return path_; }
  bool closed() const;
  // Queues a write; onWritten runs on the UI loop with the bytes written so far, or the error.
  void append(std::vector<std::uint8_t> data,
              std::function<void(std::int64_t written, std::optional<QString> error)> onWritten);
  // Ends after every queued write; fails with the first write's error.
  Future<void> close();
  // Closes (errors ignored) and deletes the partial file.
  Future<void> discard();
  // After close(): renames the partial file over target; throws with the reason.
  void commit(const QString& target);

  struct Shared;

 private:
  DownloadWriter(QString path, std::shared_ptr<Shared> shared);
  QString path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace app
