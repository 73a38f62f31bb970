#include "download_writer.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace app {

namespace {

constexpr int kMaxNumberedName = 999;

void onLoop(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// "name (n).ext": the number goes before the last dot that does not begin the name.
QString numbered(const QString& path, int n) {
  qsizetype slash = path.lastIndexOf('/');
  qsizetype dot = path.lastIndexOf('.');
  if (dot <= slash + 1) dot = path.size();
  return path.left(dot) + " (" + QString::number(n) + ")" + path.mid(dot);
}

// Moves from to to unless to exists, atomically: renameat2's no-replace, or where the file
// system lacks it a hard link (which fails on an existing name) and the old name's removal.
int moveNoReplace(const QByteArray& from, const QByteArray& to) {
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.constData(), to.constData()) != 0) return errno;
  ::unlink(from.constData());
  return 0;
}

}  // namespace

struct DownloadWriter::Shared {
  struct Job {
    std::vector<std::uint8_t> data;
    std::function<void(std::int64_t, std::optional<QString>)> done;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool closing = false;
  bool finished = false;
  int fd = -1;
  std::int64_t written = 0;
  std::optional<QString> error;
  Promise<base::Status> closedPromise;
  std::size_t queued = 0;
  std::size_t drainLimit = 0;
  std::function<void()> onDrained;

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty() || closing; });
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::optional<QString> failure = error;
      if (!failure) {
        const std::uint8_t* p = job.data.data();
        std::size_t left = job.data.size();
        while (left > 0) {
          ssize_t n = ::write(fd, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            failure = errnoText(errno);
            break;
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        if (!failure)
          written += static_cast<std::int64_t>(job.data.size());
        else
          error = failure;
      }
      std::int64_t total = written;
      if (job.done) onLoop([done = std::move(job.done), total, failure] { done(total, failure); });
      std::function<void()> drained;
      {
        std::lock_guard lock(mu);
        queued -= job.data.size();
        if (onDrained && queued <= drainLimit) {
          drained = std::move(onDrained);
          onDrained = nullptr;
        }
      }
      if (drained) onLoop(std::move(drained));
    }
    if (fd >= 0 && ::close(fd) != 0 && !error) error = errnoText(errno);
    fd = -1;
    std::optional<QString> failure = error;
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    onLoop([p = closedPromise, failure]() mutable {
      p.resolve(failure ? base::Status(base::Err(failure->toStdString())) : base::ok());
    });
  }
};

base::Result<std::shared_ptr<DownloadWriter>> DownloadWriter::create(const QString& partialPath) {
  QByteArray native = QFile::encodeName(partialPath);
  int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    base::Err failed(base::os_error_kind(e), ("Cannot create " + partialPath + ": " + errnoText(e)).toStdString());
    failed.os_code = e;
    return failed;
  }
  auto shared = std::make_shared<Shared>();
  shared->fd = fd;
  std::thread([shared] { shared->run(); }).detach();
  return std::shared_ptr<DownloadWriter>(new DownloadWriter(partialPath, std::move(shared)));
}

DownloadWriter::DownloadWriter(QString path, std::shared_ptr<Shared> shared)
    : path_(std::move(path)), shared_(std::move(shared)) {}

DownloadWriter::~DownloadWriter() {
  std::lock_guard lock(shared_->mu);
  shared_->closing = true;
  shared_->cv.notify_one();
}

bool DownloadWriter::closed() const {
  std::lock_guard lock(shared_->mu);
  return shared_->closing;
}

void DownloadWriter::append(std::vector<std::uint8_t> data,
                            std::function<void(std::int64_t, std::optional<QString>)> onWritten) {
  std::lock_guard lock(shared_->mu);
  if (shared_->closing) {
    if (onWritten) onLoop([done = std::move(onWritten)] { done(0, QString("Download output is closed")); });
    return;
  }
  shared_->queued += data.size();
  shared_->jobs.push_back({std::move(data), std::move(onWritten)});
  shared_->cv.notify_one();
}

std::size_t DownloadWriter::queuedBytes() const {
  std::lock_guard lock(shared_->mu);
  return shared_->queued;
}

void DownloadWriter::whenQueueBelow(std::size_t limit, std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->queued > limit && !shared_->finished) {
      shared_->drainLimit = limit;
      shared_->onDrained = std::move(fn);
      return;
    }
  }
  onLoop(std::move(fn));
}

Future<base::Status> DownloadWriter::close() {
  std::lock_guard lock(shared_->mu);
  shared_->closing = true;
  shared_->cv.notify_one();
  return shared_->closedPromise.future();
}

Future<void> DownloadWriter::discard() {
  auto closing = close();
  Promise<void> out;
  QString path = path_;
  closing.then([out, path]() mutable {
    ::unlink(QFile::encodeName(path).constData());
    out.resolve();
  });
  return out.future();
}

base::Result<QString> DownloadWriter::commit(const QString& target) {
  QByteArray from = QFile::encodeName(path_);
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    QString candidate = n == 0 ? target : numbered(target, n);
    int e = moveNoReplace(from, QFile::encodeName(candidate));
    if (e == 0) return candidate;
    if (e != EEXIST) {
      base::Err failed(base::os_error_kind(e), errnoText(e).toStdString());
      failed.os_code = e;
      return failed;
    }
  }
  return base::Err(("No free name beside " + target).toStdString());
}

}  // namespace app
