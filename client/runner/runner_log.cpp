#include "runner_log.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "log_service.h"

namespace runner {
namespace {

// The open files by name, kept for the process: their lines come from any thread.
struct OpenFiles {
  std::mutex mu;
  std::map<std::string, int> fds;
};

OpenFiles& openFiles() {
  static auto* files = new OpenFiles;  // never closed: a line may come until the process ends
  return *files;
}

// The file's descriptor, opened now when the folder is there; -1 when it is not.
int fileFor(OpenFiles& files, const char* file_name) {
  auto it = files.fds.find(file_name);
  if (it != files.fds.end()) return it->second;
  const QString folder = app::LogService::defaultFolder();
  if (folder.isEmpty() || !QDir(folder).exists()) return -1;
  const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QString::fromUtf8(file_name));
  int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) files.fds.emplace(file_name, fd);
  return fd;
}

}  // namespace

void AppendRunnerLog(const char* file_name, const std::string& text) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string line = prefix + text + '\n';

  OpenFiles& files = openFiles();
  std::lock_guard lock(files.mu);
  const int fd = fileFor(files, file_name);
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
    if (n <= 0) return;  // a logging failure stays silent
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace runner
