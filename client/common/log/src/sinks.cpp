#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/error.h"
#include "logging/setup.h"
#include "spdlog/sinks/stdout_sinks.h"

namespace logging {

Level from_spdlog(spdlog::level::level_enum l) noexcept;

SinkPtr console_sink(bool colour) {
  auto s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  s->set_formatter(make_formatter(colour));
  return s;
}

SinkPtr stderr_sink(bool colour) {
  auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s->set_formatter(make_formatter(colour));
  return s;
}

// ---- daily files

namespace {

using SysTime = std::chrono::system_clock::time_point;

SysTime utc_day_start(SysTime t) { return std::chrono::floor<std::chrono::days>(t); }

}  // namespace

std::string DailyFileSink::file_name(std::string_view prefix, SysTime t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

DailyFileSink::DailyFileSink(std::filesystem::path folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::shared_ptr<DailyFileSink>> DailyFileSink::open(std::filesystem::path folder, std::string prefix,
                                                                 bool colour) {
  std::shared_ptr<DailyFileSink> s(new DailyFileSink(std::move(folder), std::move(prefix)));
  VR_TRY_STATUS(s->open_for(base::Clock::system_now()));
  s->set_formatter(make_formatter(colour));
  return s;
}

namespace {

// A day's file worth appending to: a regular file of ours with no other name that no one else
// may write. Anything else at the name was put there by someone else and is not written through.
bool own_log_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the day's file for appending, replacing whatever else stands at its name.
base::Result<int> open_log_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO at the name cannot hold the open; never following a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (own_log_file(fd)) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      auto err = base::last_os_error("fcntl " + path.string());
      ::close(fd);
      return err;
    }
    ::close(fd);
  } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR) {
    // ELOOP: a link; ENXIO: a FIFO or socket with no reader. Anything else is a real error.
    return base::last_os_error("open " + path.string());
  }
  // unlink removes a link itself, not what it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::last_os_error("unlink " + path.string());
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return base::last_os_error("create " + path.string());
  return fd;
}

}  // namespace

base::Status DailyFileSink::open_for(SysTime t) {
  auto path = folder_ / file_name(prefix_, t);
  VR_TRY(int fd, open_log_file(path));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  next_midnight_ = utc_day_start(t) + std::chrono::days(1);
  return base::ok();
}

std::filesystem::path DailyFileSink::current_path() {
  std::lock_guard lock(mutex_);
  return path_;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (msg.time >= next_midnight_) {
    // On failure keep writing to the old file, say why where the service's own output goes,
    // and try again a minute on.
    if (auto st = open_for(msg.time); !st) {
      std::fprintf(stderr, "log file not switched: %s\n", st.error().c_str());
      next_midnight_ = msg.time + std::chrono::minutes(1);
    }
  }
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors stay inside the facility
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// ---- capture

CaptureSink::CaptureSink() { set_formatter(make_formatter(false)); }

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  std::string line(buf.data(), buf.size());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  lines_.push_back(std::move(line));
  events_.push_back({from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                     std::string(msg.payload.data(), msg.payload.size())});
}

std::vector<std::string> CaptureSink::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CaptureSink::short_lines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(fmt::format("{} {}: {}", level_name(e.level), e.target, e.message));
  return out;
}

std::vector<CaptureSink::Event> CaptureSink::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  events_.clear();
}

}  // namespace logging
