#include "runner_log.h"

#include <QDir>
#include <QFile>

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "log_service.h"

namespace runner {

void AppendRunnerLog(const char* file_name, const std::string& text) {
  // The log file's line; the terminal's only when there is no file to take it.
  QString folder = app::LogService::defaultFolder();
  QFile file(folder + "/" + file_name);
  if (folder.isEmpty() || !QDir(folder).exists() || !file.open(QIODevice::Append | QIODevice::WriteOnly)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  file.write(prefix);
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.write("\n");
}

}  // namespace runner
