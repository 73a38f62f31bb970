// The partial file of one download, written in arrival order by a worker thread the writer owns
// so that a slow disk never holds the UI loop; results come back to the loop. Dropping the writer
// waits for the write under way, drops the writes queued behind it and closes the file, so that
// nothing touches the file once its owner is gone. The file is created
// exclusively and never through a link; committing never replaces a file that is there (the
// host picks the name, so an existing file of the user's is never overwritten).
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async_task.h"
#include "base/result.h"

namespace app {

class OrderedWorker;

class DownloadWriter {
 public:
  // The reason when the file cannot be created.
  static base::Result<std::shared_ptr<DownloadWriter>> create(const QString& partialPath);
  ~DownloadWriter();
  DownloadWriter(const DownloadWriter&) = delete;
  DownloadWriter& operator=(const DownloadWriter&) = delete;

  const QString& partialPath() const { return path_; }
  bool closed() const;
  // Queues a write; onWritten runs on the UI loop with the bytes written so far, or the error.
  void append(std::vector<std::uint8_t> data,
              std::function<void(std::int64_t written, std::optional<QString> error)> onWritten);
  // Bytes queued and not yet written.
  std::size_t queuedBytes() const;
  // Runs fn on the UI loop once the queue holds at most `limit` bytes (at once when it does);
  // one waiter at a time, a later call replaces it.
  void whenQueueBelow(std::size_t limit, std::function<void()> fn);
  // Ends after every queued write, with the first write's error if one failed.
  Future<base::Status> close();
  // Closes (errors ignored) and deletes the partial file.
  Future<void> discard();
  // After close(): moves the partial file to target, or when a file of that name is there to
  // the first free "name (n).ext" beside it (n up to 999), never replacing one; the path used,
  // or the reason.
  base::Result<QString> commit(const QString& target);

 private:
  DownloadWriter(QString path, int fd);
  // On the worker (or in the destructor once it has ended).
  void write(const std::vector<std::uint8_t>& data,
             const std::function<void(std::int64_t, std::optional<QString>)>& done);
  void finish();

  QString path_;
  mutable std::mutex mu_;
  bool closing_ = false;
  bool finished_ = false;
  std::size_t queued_ = 0;
  std::size_t drainLimit_ = 0;
  std::function<void()> onDrained_;
  Promise<base::Status> closed_;
  // The worker's alone while it runs.
  int fd_;
  std::int64_t written_ = 0;
  std::optional<QString> error_;
  std::unique_ptr<OrderedWorker> worker_;
};

}  // namespace app
