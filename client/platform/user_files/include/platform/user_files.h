#pragma once
// File work on behalf of the console user. Root's host never opens a viewer's file with its own
// rights: each job runs on one dedicated thread that first takes the user's file-system uid and
// gid (setfsuid/setfsgid) and supplementary groups for that thread alone, and gives them back
// after the job. The kernel then checks every open, create, rename and unlink as that user, and
// no capability is effective on the thread meanwhile (root's reserve and limits stay root's).

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "runtime/core.h"

namespace platform {

struct UserIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::filesystem::path home;
};

// The user database's record and group list of `uid`.
base::Result<UserIdentity> identity_for_uid(uid_t uid);

// The thread-local identity switch, with every capability out of the thread's effective set.
// Fails unless every call took effect.
base::Status become_fs_user(const UserIdentity& who);
// Back to the process's own effective ids and groups.
void restore_fs_identity();

// Where the user's Desktop is: XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs ("$HOME/..." or an
// absolute path), else $HOME/Desktop. Reads the user's file, so it belongs on the user's thread.
std::filesystem::path xdg_desktop_dir(const UserIdentity& who);
// The line's value, for tests: nullopt when the text names no usable desktop folder.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, const std::filesystem::path& home);

// The dedicated thread. Jobs run one at a time, in the order they were given.
class UserFileThread {
 public:
  using Resolve = std::function<base::Result<UserIdentity>()>;

  UserFileThread();
  ~UserFileThread();
  UserFileThread(const UserFileThread&) = delete;
  UserFileThread& operator=(const UserFileThread&) = delete;

  // Runs resolve() (whose user the job acts as), switches to that user, runs f(user) and switches
  // back. f returns a base::Result; a failed resolve or switch becomes its error instead.
  template <class F>
  runtime::Task<std::invoke_result_t<F&, const UserIdentity&>> run(Resolve resolve, F f) {
    using R = std::invoke_result_t<F&, const UserIdentity&>;
    struct Job {
      std::optional<R> value;
      std::shared_ptr<runtime::detail::Waiter> done = std::make_shared<runtime::detail::Waiter>();
    };
    auto job = std::make_shared<Job>();
    post([job, resolve = std::move(resolve), f = std::move(f)]() mutable {
      try {
        auto who = resolve();
        if (!who.ok()) {
          job->value.emplace(who.err());
        } else if (auto st = become_fs_user(*who); !st.ok()) {
          restore_fs_identity();
          job->value.emplace(st.err());
        } else {
          job->value.emplace(f(*who));
          restore_fs_identity();
        }
      } catch (...) {
        restore_fs_identity();
        job->value.emplace(base::Err("file job failed"));
      }
      job->done->notify();
    });
    co_await job->done->wait();
    co_return std::move(*job->value);
  }

 private:
  void post(std::function<void()> job);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform
