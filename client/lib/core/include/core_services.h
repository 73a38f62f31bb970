// The core's part of the composition root: the clock, the preferences store, settings, sign-in
// state and service, navigation, client ports, native bridge, crash reports, colour scheme and
// textures, each made on first use with what it takes; the last made goes first. The runner's
// root owns one; a test makes its own over a store of its own.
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
class NativeBridge;
class Router;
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
  explicit CoreServices(std::unique_ptr<Preferences> preferences = nullptr, TextureRegistrar* textures = nullptr,
                        Clock* clock = nullptr);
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
  MadeOnFirstUse made_;
};

}  // namespace app
