#include "device_services.h"

#include "device_service.h"

namespace app {

DeviceServices::DeviceServices(ClientPorts& ports, Clock& clock, DeviceConnector::Steps connectSteps)
    : ports_(ports), clock_(clock), connectSteps_(std::move(connectSteps)) {}

DeviceServices::~DeviceServices() = default;

DevicesNotifier& DeviceServices::notifier() {
  return made_.once(notifier_, [] { return std::make_unique<DevicesNotifier>(); });
}

DeviceService& DeviceServices::service() {
  return made_.once(service_, [this] { return std::make_unique<DeviceService>(ports_, notifier(), clock_); });
}

}  // namespace app
