// The app's composition root: it makes the services in order, each given what it uses, and
// hands the QML engine the scope its singletons and screens take them from. The runner owns one
// for the life of the process, over its parts; a test makes its own, over parts, a store, client
// ports and a viewer context of its own.
#pragma once

#include <QQmlEngine>

#include <functional>
#include <memory>

#include "app_scope.h"
#include "client_ports.h"
#include "core_services.h"
#include "device_services.h"
#include "file_services.h"
#include "host_mode_services.h"
#include "sign_in_services.h"
#include "viewer_services.h"

namespace app {

class DesktopWindow;
class LogService;
class SingleInstance;
class UpdateService;

// What the client ports are made of, over the core's services.
using MakePorts = std::function<ClientPorts::Adapters(CoreServices&)>;

class AppRoot {
 public:
  // `runner` outlives the root (a test's viewer context was made with its clock). `preferences`
  // null: the user's store; `viewerContext` null: the app's; `ports` unset: the sign-in feature's
  // adapters over its and the core's services (signInPorts), the app's.
  explicit AppRoot(RunnerContext runner, std::unique_ptr<Preferences> preferences = nullptr,
                   std::unique_ptr<ViewerContext> viewerContext = nullptr, const MakePorts& ports = {});
  ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  CoreServices& core() { return core_; }
  SignInServices& signIn() { return signIn_; }
  // What the signaling, device and host services reach sign-in, settings and logs through.
  ClientPorts& ports() { return ports_; }
  ViewerServices& viewer() { return viewer_; }
  FileServices& files() { return files_; }
  DeviceServices& devices() { return devices_; }
  HostModeServices& hostMode() { return hostMode_; }
  AppScope& scope() { return scope_; }
  // Gives `engine` the scope; done before it loads a document.
  void attachTo(QQmlEngine& engine) { scope_.attachTo(engine); }

  // The shell's own services.
  SingleInstance& singleInstance();
  DesktopWindow& desktopWindow();
  UpdateService& updates();

 private:
  // Made in this order and destroyed in the reverse: what a part takes is made before it.
  CoreServices core_;
  SignInServices signIn_;
  ClientPorts ports_;
  ViewerServices viewer_;
  FileServices files_;
  DeviceServices devices_;
  HostModeServices hostMode_;
  AppScope scope_;
  SingleInstance* singleInstance_ = nullptr;
  DesktopWindow* desktopWindow_ = nullptr;
  UpdateService* updates_ = nullptr;
  MadeOnFirstUse made_;
};

}  // namespace app
