// Host mode's part of the composition root: the control-port client, the in-app host, the
// always-on host and the host screen's service, each made on first use over the core's, sign-in's
// and the devices' services and the viewer's signaling service (which the in-app host registers
// through).
#pragma once

#include <functional>

#include "availability_sync.h"
#include "core_services.h"

namespace app {

class AlwaysOnService;
class CaptureServiceClient;
class DeviceServices;
class HostService;
class InAppHostHolder;
class SignalingService;
class SignInServices;

class HostModeServices {
 public:
  HostModeServices(CoreServices& core, SignInServices& signIn, DeviceServices& devices,
                   std::function<SignalingService&()> signaling);
  ~HostModeServices();
  HostModeServices(const HostModeServices&) = delete;
  HostModeServices& operator=(const HostModeServices&) = delete;

  CoreServices& core() { return core_; }
  SignInServices& signIn() { return signIn_; }
  CaptureServiceClient& captureClient();
  InAppHostHolder& inAppHost();
  AlwaysOnService& alwaysOn();
  HostService& host();
  // What the root screen's availability sync follows and starts.
  AvailabilityDeps availability();
  // Destroys what it made (before the viewer's signaling service, which the in-app host uses).
  void clear() { made_.clear(); }

 private:
  CoreServices& core_;
  SignInServices& signIn_;
  DeviceServices& devices_;
  std::function<SignalingService&()> signaling_;
  CaptureServiceClient* captureClient_ = nullptr;
  InAppHostHolder* inAppHost_ = nullptr;
  AlwaysOnService* alwaysOn_ = nullptr;
  HostService* host_ = nullptr;
  MadeOnFirstUse made_;
};

}  // namespace app
