// The viewer's part of the composition root: the signaling connection, the session context,
// the published pictures, the sessions, the connect flow, the remote screen's exit and the
// display keep-awake request, each made on first use over the core's services and the client
// ports, the system clipboard the sessions share, and the port the
// files feature fills for the remote screen. A test hands in a context of its own (fake
// signaling and peers).
#pragma once

#include <memory>

#include "clipboard_sync.h"
#include "core_services.h"
#include "remote_screen_files.h"
#include "viewer_context.h"

namespace app {

class ClientPorts;
class Clock;

class ConnectionService;
class DesktopSessionExitDispatcher;
class RemotePictures;
class RemoteSessions;
class ScreenAwakeService;
class SignalingService;

class ViewerServices {
 public:
  ViewerServices(CoreServices& core, ClientPorts& ports, std::unique_ptr<ViewerContext> context = nullptr);
  ~ViewerServices();
  ViewerServices(const ViewerServices&) = delete;
  ViewerServices& operator=(const ViewerServices&) = delete;

  CoreServices& core() { return core_; }
  ViewerContext& context() { return *context_; }
  Clock& clock() { return context_->clock; }
  SignalingService& signaling();
  RemotePictures& pictures();
  RemoteSessions& sessions();
  ConnectionService& connections();
  DesktopSessionExitDispatcher& sessionExits();
  ScreenAwakeService& screenAwake();
  // The remote screen's file actions (the files feature puts its own in place).
  RemoteScreenFilesPort& screenFiles() { return screenFiles_; }
  // The context reads the app's settings from now on and warms the peers up (the app's start).
  void useAppSettings();

 private:
  CoreServices& core_;
  ClientPorts& ports_;
  // The sessions' system clipboard, opened when the first exchange starts; it outlives them.
  SystemClipboard clipboard_;
  std::unique_ptr<ViewerContext> context_;
  SignalingService* signaling_ = nullptr;
  RemotePictures* pictures_ = nullptr;
  RemoteSessions* sessions_ = nullptr;
  ConnectionService* connections_ = nullptr;
  DesktopSessionExitDispatcher* sessionExits_ = nullptr;
  ScreenAwakeService* screenAwake_ = nullptr;
  RemoteScreenFilesPort screenFiles_;
  MadeOnFirstUse made_;
};

}  // namespace app
