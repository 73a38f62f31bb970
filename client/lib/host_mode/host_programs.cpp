#include "host_programs.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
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
#include "platform/child.h"
#include "ordered_worker.h"
#include "async_task.h"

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
  platform::ChildSpec spec;
  spec.argv.push_back(program.toStdString());
  for (const auto& a : args) spec.argv.push_back(a.toStdString());
  for (char** e = environ; e && *e; ++e) spec.env.emplace_back(*e);
  // The host worker ends with the app however the app ends: none is left serving a screen
  // nobody shares any more. (An elevation helper that is set-user-ID is not held by this.)
  spec.ends_with_parent = true;
  auto started = platform::start_child(spec);
  if (!started) return started.err();
  return std::shared_ptr<ChildProcess>(new ChildProcess(clock, std::move(*started)));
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
    ignoreFailure(process_.terminate(), "SIGKILL; a process already gone needs none");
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
