// The one place a QML engine's objects find the app's services: the composition root's parts,
// handed to the engine before it loads a document (the runner's root; a test's own). A QML
// singleton's create() and a type QML makes take what they use from here; nothing else looks
// services up.
#pragma once

#include <QQmlEngine>

namespace app {

class AppRoot;
class CoreServices;
class DeviceServices;
class FileServices;
class HostModeServices;
class SignInServices;
class ViewerServices;

struct AppScope {
  CoreServices* core = nullptr;
  SignInServices* signIn = nullptr;
  ViewerServices* viewer = nullptr;
  FileServices* files = nullptr;
  DeviceServices* devices = nullptr;
  HostModeServices* hostMode = nullptr;
  // The shell's: the root itself.
  AppRoot* root = nullptr;

  // Gives `engine` this scope; the scope outlives the engine's objects.
  void attachTo(QQmlEngine& engine);
  // The scope given to `engine`; a missing one is a fault of the program (it aborts).
  static AppScope& of(QQmlEngine* engine);
  static CoreServices& coreOf(QQmlEngine* engine);
  static AppRoot& rootOf(QQmlEngine* engine);
  // A feature's part: `AppScope::part(engine, &AppScope::devices)`.
  template <typename Services>
  static Services& part(QQmlEngine* engine, Services* AppScope::*member) {
    Services* found = of(engine).*member;
    if (found == nullptr) missingServices();
    return *found;
  }

 private:
  [[noreturn]] static void missingServices();
};

// A service handed to QML as a singleton: C++ keeps it.
template <typename T>
T* qmlSingleton(T& service) {
  QQmlEngine::setObjectOwnership(&service, QQmlEngine::CppOwnership);
  return &service;
}

}  // namespace app
