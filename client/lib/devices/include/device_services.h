// The devices' part of the composition root: the shared device list, the device service over
// the client ports, and what a screen's connector does once a device is chosen (the viewer's
// connect, its sessions and the route, which the root hands in).
#pragma once

#include "core_services.h"
#include "device_connector.h"

namespace app {

class ClientPorts;
class DeviceService;
class DevicesNotifier;

class DeviceServices {
 public:
  DeviceServices(ClientPorts& ports, Clock& clock, DeviceConnector::Steps connectSteps);
  ~DeviceServices();
  DeviceServices(const DeviceServices&) = delete;
  DeviceServices& operator=(const DeviceServices&) = delete;

  ClientPorts& ports() { return ports_; }
  Clock& clock() { return clock_; }
  DevicesNotifier& notifier();
  DeviceService& service();
  const DeviceConnector::Steps& connectSteps() const { return connectSteps_; }

 private:
  ClientPorts& ports_;
  Clock& clock_;
  DeviceConnector::Steps connectSteps_;
  DevicesNotifier* notifier_ = nullptr;
  DeviceService* service_ = nullptr;
  MadeOnFirstUse made_;
};

}  // namespace app
