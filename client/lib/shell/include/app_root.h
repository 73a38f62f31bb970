// The app's composition root: it makes the services in order, each given what it uses, and
// hands the QML engine the scope its singletons and screens take them from. The runner owns one
// for the life of the process; a test makes its own, over a store and a viewer context of its own.
#pragma once

#include <QQmlEngine>

#include <memory>

#include "app_scope.h"
#include "core_services.h"
#include "device_services.h"
#include "file_services.h"
#include "host_mode_services.h"
#include "viewer_services.h"

namespace app {

class DesktopWindow;
class LogService;
class SingleInstance;
class UpdateService;

class AppRoot {
 public:
  // `preferences` null: the user's store; `viewerContext` null: the app's; `textures` the
  // runner's (its plug-in's), null: one of the root's; `clock` the runner's (its keyboard hook's)
  // or a test's (the one its viewer context was made with), null: one of the root's; `logs` the
  // runner's log file, null: one of the root's; `channels` the runner's, null: ones of the root's.
  explicit AppRoot(std::unique_ptr<Preferences> preferences = nullptr,
                   std::unique_ptr<ViewerContext> viewerContext = nullptr, TextureRegistrar* textures = nullptr,
                   Clock* clock = nullptr, LogService* logs = nullptr, RunnerChannels* channels = nullptr);
  ~AppRoot();
  AppRoot(const AppRoot&) = delete;
  AppRoot& operator=(const AppRoot&) = delete;

  CoreServices& core() { return core_; }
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
  CoreServices core_;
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
