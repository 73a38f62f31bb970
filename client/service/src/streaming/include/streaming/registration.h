#pragma once
// Signing the host in: connect, the two receivers on the broadcast, then RegisterHost or, in
// always-on mode, RegisterDevice. Plus the registered name and the cursor channels of all viewers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/data_channel.h"
#include "runtime/task.h"
#include "signaling/client.h"
#include "gamestream_api/gamestream_api.h"
#include "streaming/service.h"

namespace streaming {

// Replaces the service's two receivers and registers. The old receivers are cancelled and
// waited for before the new connect, so the end of their broadcast never reads as a lost
// transport.
runtime::Task<base::Status> run_signaling_receiver(std::shared_ptr<StreamingService> service, std::string device_name,
                                                   bool always_on);
// The end of a hosting run: the two receivers are cancelled and awaited, then the signaling
// connection is closed, so the server sees the host leave.
runtime::Task<void> stop_signaling_receiver(std::shared_ptr<StreamingService> service);

// What a registration message is built from.
struct RegistrationInputs {
  std::string device_name;  // already machine_device_name'd
  std::string device_id;    // host mode: a fresh UUIDv4
  std::optional<std::string> stored_identity;
  std::optional<gamestream_host::Registration> gamestream;
};
SignalingMessage registration_message(const RegistrationInputs& in, bool always_on);

// GameStream fields go only over an authenticated, encrypted connection.
bool registration_may_carry_gamestream(const signaling::SignalingClient& client);

// The machine's host name trimmed of white space, or `fallback` when it has none.
std::string machine_device_name(const std::string& fallback);
// The same with the host name given (none: it could not be read).
std::string machine_device_name_from(const std::optional<std::string>& host_name, const std::string& fallback);

runtime::Task<std::vector<std::shared_ptr<rtc::DataChannel>>> viewer_input_channels(SharedViewers viewers);

// token_store::load_device_identity, replaceable in tests.
void set_device_identity_loader(std::function<std::optional<std::string>()> loader);

}  // namespace streaming
