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
  // finishQueued: jobs still queued at destruction run before the thread ends; else they are
  // dropped, and each one's step ends with an error of kind cancelled.
  explicit OrderedWorker(bool finishQueued = false) : finishQueued_(finishQueued), thread_([this] { loop(); }) {}
  // On the Qt loop, as the steps it ends are read there. The job running finishes first.
  ~OrderedWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    for (Job& job : jobs_)
      if (job.drop) job.drop();
  }
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  // fn's value as a result; `started` (if given) ends on the Qt loop once fn began, so that a
  // caller's time limit counts from there, not from the queue.
  template <class T>
  Future<ResultOf<T>> run(std::function<T()> fn, std::optional<Promise<void>> started = std::nullopt) {
    Promise<ResultOf<T>> p;
    // A job fails through its value (a base::Result); a throw out of it is a bug and ends the
    // process, as on any thread.
    auto job = [p, started, fn = std::move(fn)]() mutable {
      QObject* loop = QCoreApplication::instance();
      if (started)
        QMetaObject::invokeMethod(
            loop, [s = *started]() mutable { s.resolve(); }, Qt::QueuedConnection);
      QMetaObject::invokeMethod(
          loop, [p, value = fn()]() mutable { p.resolve(std::move(value)); }, Qt::QueuedConnection);
    };
    auto drop = [p, started]() mutable {
      if (started) started->resolve();
      p.fail(base::Err(base::ErrorKind::cancelled, "The worker stopped before the job ran"));
    };
    enqueue({std::move(job), std::move(drop)});
    return p.future();
  }

  // True once the worker is being destroyed: a long job may end early, as nobody waits for it.
  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  // A job with no step to end; dropped unrun when the worker stops first (unless finishQueued).
  void post(std::function<void()> job) { enqueue({std::move(job), {}}); }

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> drop;  // ends the job's step when it never ran
  };

  void enqueue(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_ && (!finishQueued_ || jobs_.empty())) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.run();
    }
  }

  const bool finishQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace app
