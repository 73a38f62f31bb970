// The core's part of the composition root: the clock, the preferences store, settings, sign-in
// state and service, navigation, client ports, native bridge, crash reports, colour scheme,
// textures and log file, each made on first use with what it takes; the last made goes first. The
// runner's root owns one; a test makes its own over a store of its own.
#pragma once

#include <QObject>

#include <memory>
#include <vector>

#include "preferences.h"

namespace app {

class AuthNotifier;
class AuthService;
class ClientPorts;
class Clock;
class ColorScheme;
class CrashService;
class LogService;
class NativeBridge;
class Router;
struct RunnerChannels;
class SettingsNotifier;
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

class CoreServices {
 public:
  // `preferences` null: the user's store. `textures`: the runner's, which its plug-in shares;
  // null: one of its own. `clock`: the runner's or a test's (which it pauses); null: one of its own.
  // `logs`: the runner's log file, which Qt's messages reach; null: one of its own (a test's, in
  // the default folder and not opened until asked). `channels`: the runner's, which its plug-ins
  // serve; null: ones of its own.
  explicit CoreServices(std::unique_ptr<Preferences> preferences = nullptr, TextureRegistrar* textures = nullptr,
                        Clock* clock = nullptr, LogService* logs = nullptr, RunnerChannels* channels = nullptr);
  ~CoreServices();
  CoreServices(const CoreServices&) = delete;
  CoreServices& operator=(const CoreServices&) = delete;

  // Every service's "now" and timers.
  Clock& clock() { return *clock_; }
  Preferences& preferences() { return *preferences_; }
  SettingsNotifier& settings();
  AuthNotifier& authNotifier();
  AuthService& authService();
  Router& router();
  ClientPorts& ports();
  NativeBridge& nativeBridge();
  CrashService& crashes();
  ColorScheme& colorScheme();
  TextureRegistrar& textures();
  LogService& logs();
  RunnerChannels& channels() { return *channels_; }

 private:
  std::unique_ptr<Clock> ownClock_;
  Clock* clock_;
  std::unique_ptr<Preferences> preferences_;
  SettingsNotifier* settings_ = nullptr;
  AuthNotifier* authNotifier_ = nullptr;
  AuthService* authService_ = nullptr;
  Router* router_ = nullptr;
  ClientPorts* ports_ = nullptr;
  NativeBridge* nativeBridge_ = nullptr;
  CrashService* crashes_ = nullptr;
  ColorScheme* colorScheme_ = nullptr;
  TextureRegistrar* textures_;
  LogService* logs_;
  std::unique_ptr<RunnerChannels> ownChannels_;
  RunnerChannels* channels_;
  MadeOnFirstUse made_;
};

}  // namespace app
