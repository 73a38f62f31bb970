#pragma once
// Where the reader hands the device identity of a registration answer. The worker wires in the
// device identity store; without one nothing is stored.

#include <functional>
#include <string>

namespace signaling {

using DeviceIdentitySink = std::function<void(const std::string& device_id)>;

void set_device_identity_sink(DeviceIdentitySink sink);
// Synchronous; its outcome is the store's own business.
void persist_device_identity(const std::string& device_id);

}  // namespace signaling
