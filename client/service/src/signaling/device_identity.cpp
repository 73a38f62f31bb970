#include "signaling/device_identity.h"

#include <mutex>

namespace signaling {
namespace {
std::mutex g_mu;
DeviceIdentitySink g_sink;
}  // namespace

void set_device_identity_sink(DeviceIdentitySink sink) {
  std::lock_guard l(g_mu);
  g_sink = std::move(sink);
}

void persist_device_identity(const std::string& device_id) {
  DeviceIdentitySink sink;
  {
    std::lock_guard l(g_mu);
    sink = g_sink;
  }
  if (sink) sink(device_id);
}

}  // namespace signaling
