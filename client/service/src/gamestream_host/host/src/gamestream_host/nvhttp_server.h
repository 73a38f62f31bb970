#pragma once
// The NVHTTP server on the port block's TCP port: TLS only, one request a connection, at most 32
// connections at once, 8 of them from one network (/24, /64) and 4 of those from one address,
// each ended 10 s after it was accepted, or 2 s after when its TLS handshake has not finished by
// then: a few idle sources cannot hold every slot for long, nor one address its network's.
// Routing sends /serverinfo,
// /applist's check and /launch to the host's launch plane; /resume and /cancel rest on the
// client's active session.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "gamestream_api/current_host.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/media_task.h"
#include "gamestream_host/nvhttp_head.h"
#include "runtime/async_mutex.h"
#include "runtime/core.h"

namespace gamestream_host {

inline constexpr int kNvhttpConnectionLimit = 32;
inline constexpr int kNvhttpSourceLimit = 8;   // per source network
inline constexpr int kNvhttpAddressLimit = 4;  // per address, inside its network's share
inline constexpr std::chrono::seconds kNvhttpDeadline{10};
inline constexpr std::chrono::seconds kNvhttpHandshakeDeadline{2};
// Accept errors (EMFILE, ENFILE, ENOBUFS) wait before the next accept, doubling up to the cap.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
inline constexpr std::chrono::milliseconds kAcceptBackoffCap{1000};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// What the control port reports of the host.
struct PublishedStatus {
  std::vector<std::string> authorized_clients;
  std::optional<std::string> local_address;
  bool running = false;
};
using SharedPublishedStatus = std::shared_ptr<runtime::AsyncMutex<PublishedStatus>>;

// The launch side of the host, as the request handler calls it.
class LaunchPlane {
 public:
  virtual ~LaunchPlane() = default;
  // The whole /serverinfo reply.
  virtual runtime::Task<std::string> serverinfo_response(Query query, std::uint16_t https_port) = 0;
  // Whether the query names a live capability; it is not used up.
  virtual runtime::Task<bool> verify_launch_capability(Query query) = 0;
  // The whole /launch reply.
  virtual runtime::Task<std::string> handle_launch(SocketAddress peer, Query query) = 0;
};

// The shared handles every connection gets a copy of.
struct NvhttpContext {
  std::shared_ptr<std::atomic<bool>> ready;
  SharedPublishedStatus published;
  // The client of the active session (the media tasks' slot too).
  std::shared_ptr<ActiveClientSlot> active_client;
  std::shared_ptr<HostMedia> media;  // sessions, outputs, input and quality registries
  std::shared_ptr<GameStreamPortBlock> port_block;
  std::shared_ptr<LaunchPlane> launch;
};

// The live-connection count, in all, per source network and per address; a permit goes back
// when it is dropped.
class ConnectionLimit : public std::enable_shared_from_this<ConnectionLimit> {
 public:
  explicit ConnectionLimit(int permits, int per_source = kNvhttpSourceLimit, int per_address = kNvhttpAddressLimit)
      : free_(permits), per_source_(per_source), per_address_(per_address) {}
  struct Permit {
    std::shared_ptr<ConnectionLimit> limit;
    std::string source;   // the source's network
    std::string address;  // the source's own address
    Permit(const Permit&) = delete;
    Permit(Permit&&) = default;
    Permit(std::shared_ptr<ConnectionLimit> l, std::string s, std::string a)
        : limit(std::move(l)), source(std::move(s)), address(std::move(a)) {}
    ~Permit() {
      if (limit) limit->release(source, address);
    }
  };
  struct Acquired {
    std::optional<Permit> permit;
    bool source_full = false;  // refused for the network's or the address's share, not the whole
  };
  // Never waits: no permit when every one is out, or the source's network or address holds its
  // share.
  Acquired try_acquire(const boost::asio::ip::address& source);
  int available() const;

 private:
  void release(const std::string& source, const std::string& address);
  mutable std::mutex mu_;
  int free_;
  int per_source_;
  int per_address_;
  std::map<std::string, int> by_source_;
  std::map<std::string, int> by_address_;
};

runtime::Task<void> run_nvhttp_tls_server(boost::asio::ip::tcp::acceptor listener, std::uint16_t port,
                                          std::shared_ptr<boost::asio::ssl::context> tls,
                                          std::shared_ptr<std::atomic<bool>> accepting,
                                          std::shared_ptr<ConnectionLimit> limit, NvhttpContext context);

runtime::Task<void> handle_tls_connection(boost::asio::ip::tcp::socket stream, SocketAddress peer,
                                          ConnectionLimit::Permit permit,
                                          std::shared_ptr<boost::asio::ssl::context> tls, NvhttpContext context);

// Reads one request head from the established stream, answers it and returns; the error text
// when the head fails or an I/O error ends it (no reply then).
runtime::Task<base::Status> handle_nvhttp_request(TlsStream& stream, SocketAddress peer, const NvhttpContext& context);

// The reply to a decoded request that passed the ready gate.
runtime::Task<std::string> route_nvhttp_request(std::string path, Query query, SocketAddress peer,
                                                const NvhttpContext& context);

// /cancel after its check: the client's sessions leave the table, their media and input end,
// and the published active session moves on when it named this client.
runtime::Task<void> cancel_client_sessions(std::string client_id, const NvhttpContext& context);

}  // namespace gamestream_host
