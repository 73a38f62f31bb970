// Method channels between the app and the runner in one process: a named channel with one
// handler at each end; a call made at one end reaches the other end's handler with the method
// name and one argument value, and its reply (a value, an error with code, message and details,
// or not implemented) comes back to the caller. Values are copied (QVariant). The channels are
// objects of whoever composes the app and the runner (the runner's main; a test its own).
#pragma once

#include <QString>
#include <QVariant>

#include <functional>

namespace app {

struct MethodReply {
  enum class Kind { success, error, notImplemented, missingHandler };
  Kind kind = Kind::success;
  QVariant value;  // success
  QString code;    // error
  QString message;
  QVariant details;

  static MethodReply success(QVariant value = {}) { return {Kind::success, std::move(value), {}, {}, {}}; }
  static MethodReply error(QString code, QString message, QVariant details = {}) {
    return {Kind::error, {}, std::move(code), std::move(message), std::move(details)};
  }
  static MethodReply notImplemented() { return {Kind::notImplemented, {}, {}, {}, {}}; }
  bool ok() const { return kind == Kind::success; }
};

class MethodChannel {
 public:
  enum class End { app, runner };
  using Reply = std::function<void(const MethodReply&)>;
  // Called with the method, the argument and the reply to give (at once or later, once).
  using Handler = std::function<void(const QString& method, const QVariant& argument, Reply reply)>;

  explicit MethodChannel(QString name) : name_(std::move(name)) {}
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const QString& name() const { return name_; }
  // Sets (or, with an empty handler, removes) the handler of calls that reach `end`.
  void setHandler(End end, Handler handler);
  bool hasHandler(End end) const;
  // A call from `from` to the other end. Without a handler there the reply is missingHandler.
  // `reply` may be empty: the caller does not wait for an answer.
  void invoke(End from, const QString& method, const QVariant& argument = {}, Reply reply = {});

 private:
  QString name_;
  Handler handlers_[2];
};

// The channels of the runner.
inline constexpr const char* kKeyboardHookChannel = "velmora_remote/keyboard_hook";
inline constexpr const char* kScreenAwakeChannel = "velmora_remote/screen_awake";
inline constexpr const char* kGameStreamVideoChannel = "velmora_remote/gamestream_video";

// The runner's channels, one of each: the runner's plug-ins serve one end, the app's services
// call from the other.
struct RunnerChannels {
  MethodChannel keyboardHook{QString::fromLatin1(kKeyboardHookChannel)};
  MethodChannel screenAwake{QString::fromLatin1(kScreenAwakeChannel)};
  MethodChannel gameStreamVideo{QString::fromLatin1(kGameStreamVideoChannel)};
};

}  // namespace app
