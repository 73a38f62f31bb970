#include "download_writer.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "ordered_worker.h"
#include "tcp_file_transfer.h"

namespace app {

namespace {

constexpr int kMaxNumberedName = 999;

void onLoop(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

// "name (n).ext": the number goes before the last dot that does not begin the name; the stem is
// cut to keep the whole within a file name's bytes, the extension kept (the whole name is cut
// when the extension leaves no room).
QString numbered(const QString& path, int n) {
  const qsizetype slash = path.lastIndexOf('/');
  qsizetype dot = path.lastIndexOf('.');
  if (dot <= slash + 1) dot = path.size();
  const QString number = " (" + QString::number(n) + ")";
  QString extension = path.mid(dot);
  qsizetype room = kMaxFileNameBytes - number.toUtf8().size() - extension.toUtf8().size();
  if (room < 1) {
    extension.clear();
    dot = path.size();
    room = kMaxFileNameBytes - number.toUtf8().size();
  }
  return path.left(slash + 1) + utf8Prefix(path.mid(slash + 1, dot - slash - 1), room) + number + extension;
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

base::Result<std::shared_ptr<DownloadWriter>> DownloadWriter::create(const QString& partialPath) {
  QByteArray native = QFile::encodeName(partialPath);
  int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    base::Err failed(base::os_error_kind(e), ("Cannot create " + partialPath + ": " + errnoText(e)).toStdString());
    failed.os_code = e;
    return failed;
  }
  return std::shared_ptr<DownloadWriter>(new DownloadWriter(partialPath, fd));
}

DownloadWriter::DownloadWriter(QString path, int fd)
    : path_(std::move(path)), fd_(fd), worker_(std::make_unique<OrderedWorker>()) {}

DownloadWriter::~DownloadWriter() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  worker_.reset();  // joins: the write under way ends, those queued behind it are dropped
  if (finished_) return;
  if (queued_ > 0 && !error_) error_ = QString("Download output is closed");
  finish();
}

void DownloadWriter::write(const std::vector<std::uint8_t>& data,
                           const std::function<void(std::int64_t, std::optional<QString>)>& done) {
  std::optional<QString> failure = error_;
  if (!failure) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errnoText(errno);
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (!failure)
      written_ += static_cast<std::int64_t>(data.size());
    else
      error_ = failure;
  }
  std::int64_t total = written_;
  if (done) onLoop([done, total, failure] { done(total, failure); });
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    queued_ -= data.size();
    if (onDrained_ && queued_ <= drainLimit_) {
      drained = std::move(onDrained_);
      onDrained_ = nullptr;
    }
  }
  if (drained) onLoop(std::move(drained));
}

void DownloadWriter::finish() {
  if (fd_ >= 0 && ::close(fd_) != 0 && !error_) error_ = errnoText(errno);
  fd_ = -1;
  std::optional<QString> failure = error_;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  onLoop([p = closed_, failure]() mutable {
    p.resolve(failure ? base::Status(base::Err(failure->toStdString())) : base::ok());
  });
}

bool DownloadWriter::closed() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void DownloadWriter::append(std::vector<std::uint8_t> data,
                            std::function<void(std::int64_t, std::optional<QString>)> onWritten) {
  std::lock_guard lock(mu_);
  if (closing_) {
    if (onWritten) onLoop([done = std::move(onWritten)] { done(0, QString("Download output is closed")); });
    return;
  }
  queued_ += data.size();
  worker_->post([this, data = std::move(data), done = std::move(onWritten)] { write(data, done); });
}

std::size_t DownloadWriter::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queued_;
}

void DownloadWriter::whenQueueBelow(std::size_t limit, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (queued_ > limit && !finished_) {
      drainLimit_ = limit;
      onDrained_ = std::move(fn);
      return;
    }
  }
  onLoop(std::move(fn));
}

Future<base::Status> DownloadWriter::close() {
  std::lock_guard lock(mu_);
  if (!closing_) {
    closing_ = true;
    worker_->post([this] { finish(); });
  }
  return closed_.future();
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
