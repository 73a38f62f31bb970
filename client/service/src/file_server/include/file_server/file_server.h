#pragma once
// The direct TCP file server: a capability handshake, then one raw file per connection (a
// download, an upload onto the console user's Desktop, or an upload to a given path). Files are
// read and written with the console user's rights.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "file_transfer/file_transfer.h"
#include "runtime/task.h"
#include "web/source_network.h"

namespace file_server {

inline constexpr const char* kLogTarget = "velmora_host::file_server";
// Connections that presented the capability; one without it holds no place.
inline constexpr std::size_t kConnectionCap = 16;
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
// The capability must come this soon after the connect (a client sends it at once). Connections
// waiting for theirs hold a descriptor each: at most this many in all, fewer from one address or
// one network, and a newcomer never finds them full: the oldest waiting connection of its
// address, else of its network, else of all makes room for it. So idle connections from a few
// addresses cannot turn away a viewer holding the capability.
inline constexpr std::chrono::seconds kCapabilityDeadline{2};
inline constexpr std::size_t kPendingHandshakeCap = 256;
inline constexpr std::size_t kPendingPerAddressCap = 32;
inline constexpr std::size_t kPendingPerNetworkCap = 64;
inline constexpr std::chrono::seconds kStallTimeout{120};
inline constexpr std::size_t kTransferBuffer = 512 * 1024;
inline constexpr std::size_t kMaxPathLength = 4096;
inline constexpr std::uint64_t kMaxTransferBytes = file_transfer::kMaxTransferBytes;

enum class TransferKind : std::uint8_t { DesktopUpload = 1, Download = 2, PathUpload = 3 };

// What the offer publishes: a holder's capability and the listener's port.
struct AdvertisedEndpoint {
  std::string token;  // 32 lower-case hexadecimal digits
  std::uint16_t port = 0;
};
// Every holder (a viewer) has a capability of its own, made when it first asks, so that the one
// of a viewer that goes can be taken back alone. Empty until start() has bound the listener.
std::optional<AdvertisedEndpoint> advertised_endpoint(std::string_view holder = {});
// The listener's port, with no capability made; none until start() has bound it.
std::optional<std::uint16_t> listening_port();
// Takes every capability back and ends the connections that presented one. Called when the
// last viewer leaves; a later request gets a fresh one.
void renew_capability();
// Takes the holder's capability back and ends its open connections (a viewer left or was
// kicked); nothing when it never had one.
void revoke_capability(std::string_view holder);
// Compares in constant time against every current capability.
bool capability_matches(std::string_view presented);

// Binds 0.0.0.0:0 once per process and starts the listener on `ex`. A failed bind leaves the
// slot empty, so a later call tries again.
void start(runtime::Executor ex, file_transfer::SharedConsoleFiles files);

// One connection's whole life, for tests that hand it a socket.
runtime::Task<void> handle_connection(boost::asio::ip::tcp::socket socket, std::string peer,
                                      file_transfer::SharedConsoleFiles files);

// The network a peer address counts under.
using web::source_network;
// For tests: the connections waiting for their capability now.
std::size_t pending_handshakes();

// The bare-name rule of the uploads.
std::optional<std::string> check_bare_file_name(std::string_view name);
// The temporary folder (file_transfer::upload_temp_dir) joined with "velmora_tcp_" + 32 hexadecimal digits + ".part".
std::filesystem::path upload_temp_path();

// ---- The offer ----

struct AddressSources {
  std::function<std::optional<boost::asio::ip::address_v4>()> outbound;  // streaming::local_outbound_ipv4
  std::function<std::vector<boost::asio::ip::address_v4>()> host_name;   // the host name's IPv4 addresses
  std::function<bool(const boost::asio::ip::address_v4&)> bindable;      // a datagram bind probe
};
AddressSources system_address_sources();
std::vector<std::string> advertised_addresses(const AddressSources& sources = system_address_sources());
// The tcp_transfer_info object with the holder's capability as compact JSON, or none before the
// server has started. Blocking.
std::optional<std::string> build_tcp_transfer_info(std::string_view holder = {});

}  // namespace file_server
