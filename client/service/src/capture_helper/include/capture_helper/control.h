#pragma once
// The control socket: the host's 16-byte records steer the encoder through the shared cells and
// drive input on the session's display; a refused injection goes to the input helper instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "capture_helper/args.h"
#include "capture_helper/capture_loop.h"
#include "input_helper/input_event_record.h"
#include "input_helper/input_socket.h"
#include "platform/input/keys.h"
#include "platform/input/system_input.h"
#include "platform/local_socket.h"

namespace capture_helper {

// The one connection to the input helper, opened at most once a second (steady clock) and only
// to a server that runs as root.
class InputHelperSlot {
 public:
  explicit InputHelperSlot(std::string socket_path);
  // True when the whole record was written.
  bool send(input_helper::InputEventType type, std::int32_t p1, std::int32_t p2);
  // Closes a held connection; true when there was one.
  bool close();
  // Seams for tests.
  std::function<base::SteadyClock::time_point()> now;
  std::function<bool(const platform::local_socket::PeerCredentials&)> accept_peer;

 private:
  std::mutex mu_;
  std::string path_;
  std::optional<platform::local_socket::Connection> conn_;
  std::optional<base::SteadyClock::time_point> last_attempt_;
};

// What a Key record's code means: the set-1 code and whether it is extended. Keyboard usages
// (0x7nnnn) become their set-1 codes; an extended key comes as 0xE0nn or 0x100nn.
using ScanCode = platform::input::Key;
ScanCode derive_scan_code(std::uint32_t k);
// The wheel data for a delta of 100 per notch (wrapping 32-bit product, truncated).
std::int32_t wheel_data(std::int32_t delta, bool vertical);

struct ControlEnv {
  platform::input::SystemInput* input = nullptr;  // null: input records are dropped
  InputHelperSlot* helper = nullptr;
};

// Handles one client's records until `running` clears (success) or the connection fails
// ("Input pipe disconnected").
base::Status process_input_messages(platform::local_socket::Connection& conn, const Cells& cells, const ControlEnv& env,
                                    const platform::local_socket::Canceller* cancel);

// Serves the control socket until `running` clears.
void run_input_server(const std::string& socket_name, const Cells& cells, const ControlEnv& env,
                      const platform::local_socket::Canceller* cancel);

// Root only: the host runs as root.
bool peer_is_root(const platform::local_socket::Connection& c);

}  // namespace capture_helper
