#include "host_programs.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
extern "C" {  // this glibc declares them without C linkage
#include <sys/pidfd.h>
}
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "ordered_worker.h"
#include "step_outcome.h"

extern char** environ;

namespace app {

QString hostProgramPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/velmora-host"); }

std::vector<std::string> systemctlArgv(const char* verb) { return {platform::systemctl_path(), verb, kHostUnit}; }

CommandWorker::CommandWorker(std::shared_ptr<platform::CommandRunner> runner)
    : runner_(std::move(runner)),
      cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      worker_(std::make_unique<OrderedWorker>()) {}

CommandWorker::~CommandWorker() {
  if (cancel_) {
    const std::uint64_t one = 1;
    (void)!::write(cancel_.get(), &one, sizeof one);
  }
  worker_.reset();  // joins once the runner returned
}

Future<base::Result<platform::CommandResult>> CommandWorker::run(std::vector<std::string> argv,
                                                                 platform::CommandOptions options) {
  options.cancel_fd = cancel_.get();
  return worker_->run<base::Result<platform::CommandResult>>(
      [runner = runner_, argv = std::move(argv), options] { return runner->run(argv, options); });
}

base::Result<std::shared_ptr<ChildProcess>> ChildProcess::start(Clock& clock, const QString& program,
                                                                const QStringList& args) {
  std::string path = program.toStdString();
  std::vector<std::string> argv{path};
  for (const auto& a : args) argv.push_back(a.toStdString());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Err(std::strerror(rc));
  // Our child, not yet reaped: its pid cannot name another process yet.
  int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Err(std::string("pidfd_open: ") + std::strerror(err));
  }
  return std::shared_ptr<ChildProcess>(
      new ChildProcess(clock, platform::Process::adopt_child(fd, static_cast<std::uint32_t>(pid))));
}

Future<int> ChildProcess::stop(std::int64_t ms) {
  if (!process_.is_running()) co_return process_.exit_status();
  ::pidfd_send_signal(process_.fd(), SIGTERM, nullptr, 0);
  Promise<int> ended;
  auto killed = std::make_shared<bool>(false);
  // The pidfd turns readable when the process ends, after the SIGTERM or the SIGKILL: the loop
  // never waits for it.
  auto notifier = std::make_shared<QSocketNotifier>(process_.fd(), QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                   [this, ended, killed, n = notifier.get()]() mutable {
                     n->setEnabled(false);
                     (void)process_.is_running();  // reaps
                     ended.resolve(*killed ? -1 : process_.exit_status());
                   });
  std::uint64_t timer = clock_.callLater(ms, notifier.get(), [this, ended, killed]() mutable {
    if (ended.done()) return;
    *killed = true;
    dropFailure(process_.terminate(), "SIGKILL; a process already gone needs none");
  });
  Future<int> done = ended.future();
  int code = co_await done;
  clock_.cancel(timer);
  notifier->setEnabled(false);
  co_return code;
}

base::Status elevatedLaunchAllowed(const QString& program) {
  auto check = [](const std::string& path, bool file) -> base::Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Err(path + ": " + std::strerror(errno));
    if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
      return base::Err(path + (file ? " is not a regular file" : " is not a folder"));
    if (st.st_uid != 0) return base::Err(path + " is not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Err(path + " is writable by group or others");
    return base::ok();
  };
  QFileInfo info(program);
  if (auto st = check(info.absoluteFilePath().toStdString(), true); !st) return st;
  return check(info.absolutePath().toStdString(), false);
}

}  // namespace app
