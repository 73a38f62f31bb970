// One background thread that runs jobs one at a time in the order they were given, for work that
// must stay off the Qt loop (clipboard, disk). A job's result comes back on the Qt loop.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "async_task.h"

namespace app {

class OrderedWorker {
 public:
  // finishQueued: jobs still queued at destruction run before the thread ends (else dropped).
  explicit OrderedWorker(bool finishQueued = false) : finishQueued_(finishQueued), thread_([this] { loop(); }) {}
  ~OrderedWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  template <class T>
  Future<T> run(std::function<T()> fn) {
    Promise<T> p;
    // A job fails through its value (a base::Result); a throw out of it is a bug and ends the
    // process, as on any thread.
    post([p, fn = std::move(fn)]() mutable {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [p, value = fn()]() mutable { p.resolve(std::move(value)); },
          Qt::QueuedConnection);
    });
    return p.future();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_ && (!finishQueued_ || jobs_.empty())) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const bool finishQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace app
