// The core's part of the composition root: the runner's parts (clock, log file, textures,
// channels), the preferences store, settings, navigation (over the sign-in, which the sign-in
// feature keeps), native bridge, crash reports and colour scheme, each made on first use with
// what it takes; the last
// made goes first. The runner's root owns one; a test makes its own over parts and a store of its
// own.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

#include "preferences.h"

namespace app {

class Clock;
class ColorScheme;
class CrashService;
class LogService;
class NativeBridge;
class Router;
struct RunnerChannels;
class SettingsNotifier;
class SignInStatus;
class TextureRegistrar;

// Services made on first use, each into its slot, and destroyed last made first: what a service
// takes is made before it, so it goes after it.
class MadeOnFirstUse {
 public:
  MadeOnFirstUse() = default;
  MadeOnFirstUse(const MadeOnFirstUse&) = delete;
  MadeOnFirstUse& operator=(const MadeOnFirstUse&) = delete;
  ~MadeOnFirstUse() { clear(); }

  template <typename T, typename Make>
  T& once(T*& slot, Make make) {
    if (slot == nullptr) {
      std::unique_ptr<T> object = make();
      slot = object.get();
      made_.push_back(std::move(object));
    }
    return *slot;
  }
  void clear() {
    while (!made_.empty()) made_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<QObject>> made_;
};

// What the runner owns and the services share with it, all outliving the services: the clock
// (its keyboard hook's too), the log file Qt's messages reach, the textures its plug-in fills and
// the channels its plug-ins serve. A test makes its own (testing::TestRunnerContext).
struct RunnerContext {
  Clock& clock;
  LogService& logs;
  TextureRegistrar& textures;
  RunnerChannels& channels;
};

class CoreServices {
 public:
  // `preferences` null: the user's store. `signIn`: what the routes follow (the sign-in
  // feature's state, reached on the first navigation); none, nobody is signed in.
  explicit CoreServices(RunnerContext runner, std::unique_ptr<Preferences> preferences = nullptr,
                        std::function<SignInStatus&()> signIn = {});
  ~CoreServices();
  CoreServices(const CoreServices&) = delete;
  CoreServices& operator=(const CoreServices&) = delete;

  // Every service's "now" and timers.
  Clock& clock() { return runner_.clock; }
  Preferences& preferences() { return *preferences_; }
  SettingsNotifier& settings();
  Router& router();
  NativeBridge& nativeBridge();
  CrashService& crashes();
  ColorScheme& colorScheme();
  TextureRegistrar& textures() { return runner_.textures; }
  LogService& logs() { return runner_.logs; }
  RunnerChannels& channels() { return runner_.channels; }

 private:
  RunnerContext runner_;
  std::unique_ptr<Preferences> preferences_;
  std::function<SignInStatus&()> signIn_;
  SettingsNotifier* settings_ = nullptr;
  Router* router_ = nullptr;
  NativeBridge* nativeBridge_ = nullptr;
  CrashService* crashes_ = nullptr;
  ColorScheme* colorScheme_ = nullptr;
  MadeOnFirstUse made_;
};

}  // namespace app
