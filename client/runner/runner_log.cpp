#include "runner_log.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "log_service.h"

namespace runner {
void AppendRunnerLog(const char* file_name, const std::string& text) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string line = prefix + text + '\n';

  // Opened for each line, so a file moved or removed is made anew by the next one; a line is one
  // appending write, whole whichever thread writes beside it.
  const QString folder = app::LogService::defaultFolder();
  const int fd = folder.isEmpty() || !QDir(folder).exists()
                     ? -1
                     : ::open(QFile::encodeName(folder + QLatin1Char('/') + QString::fromUtf8(file_name)).constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // The terminal's only when there is no file to take it.
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a logging failure stays silent
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace runner
