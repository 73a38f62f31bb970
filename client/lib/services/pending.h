// Results of the services' asynchronous steps on the UI loop: an error with the kind a caller
// branches on, and a one-shot pending result that any number of callers may wait on (so a
// single-flight operation hands every caller the same one).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace app {

struct AppError {
  enum class Kind { Failure, State, Argument, Timeout, Http };
  Kind kind = Kind::Failure;
  QString message;
  QString name;              // the argument's name for Argument errors
  std::int64_t timeoutMs = 0;  // Timeout errors
  int status = 0;            // Http errors: the reply's status

  static AppError failure(QString m) { return {Kind::Failure, std::move(m)}; }
  static AppError state(QString m) { return {Kind::State, std::move(m)}; }
  static AppError argument(QString name, QString m) { return {Kind::Argument, std::move(m), std::move(name)}; }
  static AppError timeout(QString m, std::int64_t ms) { return {Kind::Timeout, std::move(m), {}, ms}; }
  static AppError http(int status, QString m) { return {Kind::Http, std::move(m), {}, 0, status}; }

  // What screens and logs show.
  QString text() const { return message; }
};

// Success or the error of an operation that would throw.
struct AppStatus {
  std::optional<AppError> error;
  bool ok() const { return !error; }
  static AppStatus success() { return {}; }
  static AppStatus fail(AppError e) { return {std::move(e)}; }
};

struct Done {};

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(AppError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  const AppError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AppError> v_;
};

template <class T>
class Pending {
 public:
  using Callback = std::function<void(const Outcome<T>&)>;

  Pending() : s_(std::make_shared<State>()) {}
  static Pending resolved(Outcome<T> o) {
    Pending p;
    p.complete(std::move(o));
    return p;
  }

  bool done() const { return s_->outcome.has_value(); }
  const Outcome<T>& outcome() const { return *s_->outcome; }
  bool sameAs(const Pending& o) const { return s_ == o.s_; }

  // Completes once; later calls are ignored. Waiting callbacks run now, in the order they came.
  bool complete(Outcome<T> o) {
    if (s_->outcome) return false;
    s_->outcome.emplace(std::move(o));
    auto waiting = std::move(s_->callbacks);
    s_->callbacks.clear();
    for (auto& w : waiting)
      if (!w.hadContext || w.context) w.fn(*s_->outcome);
    return true;
  }
  bool succeed(T v) { return complete(Outcome<T>(std::move(v))); }
  bool fail(AppError e) { return complete(Outcome<T>(std::move(e))); }

  // Runs fn with the outcome unless context is gone by then. A result already there is handed
  // over from the event loop, never inside this call.
  void then(QObject* context, Callback fn) const {
    if (s_->outcome) {
      auto state = s_;
      QObject* target = context ? context : qApp_or_null();
      QPointer<QObject> guard(context);
      bool had = context != nullptr;
      QMetaObject::invokeMethod(
          target, [state, guard, had, fn = std::move(fn)] {
            if (!had || guard) fn(*state->outcome);
          },
          Qt::QueuedConnection);
      return;
    }
    s_->callbacks.push_back({QPointer<QObject>(context), context != nullptr, std::move(fn)});
  }

 private:
  static QObject* qApp_or_null();
  struct Waiting {
    QPointer<QObject> context;
    bool hadContext;
    Callback fn;
  };
  struct State {
    std::optional<Outcome<T>> outcome;
    std::vector<Waiting> callbacks;
  };
  std::shared_ptr<State> s_;
};

QObject* pendingDefaultContext();

template <class T>
QObject* Pending<T>::qApp_or_null() {
  return pendingDefaultContext();
}

using PendingDone = Pending<Done>;

}  // namespace app
