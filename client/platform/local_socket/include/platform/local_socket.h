#pragma once
// Local sockets: Unix-domain sockets at a path (as a rule in the runtime folder). Byte
// channels are stream sockets, read with read_exact where a record has a fixed size; message
// channels are seqpacket sockets, one message per write. Every blocking call
// can be ended by a Canceller, writes never raise SIGPIPE, and either side can learn the
// other's pid, uid and gid from the kernel.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"

namespace platform::local_socket {

enum class Kind { stream, seqpacket };

// The text of the error a cancelled call gives.
inline constexpr const char* kCancelledText = "Cancelled";
// The text of the error a call gives when its time-out passed.
inline constexpr const char* kTimedOutText = "Timed out";

// Ends pending accepts, reads and waits of every call it is given to, at once and for good.
// Shared between the thread that waits and the one that stops it.
class Canceller {
 public:
  static base::Result<std::shared_ptr<Canceller>> create();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void cancel();
  bool cancelled() const;
  // Waits up to `d`; false when cancelled meanwhile (at once when already cancelled).
  bool sleep_for(std::chrono::milliseconds d) const;
  int fd() const { return fd_; }

 private:
  explicit Canceller(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How long a blocking call may wait and what may end it early. Both optional.
struct Wait {
  const Canceller* cancel = nullptr;
  std::optional<std::chrono::milliseconds> timeout;
};

// The process at the other end, as the kernel recorded it when the connection was made (for a
// client: the server when it listened).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class Connection {
 public:
  Connection() = default;
  Connection(int fd, Kind kind) : fd_(fd), kind_(kind) {}
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const { return fd_ >= 0; }
  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

  // One read: 0 when the peer has closed its end. On a seqpacket socket one whole message; a
  // message longer than `buf` is an error ("Message truncated") and is dropped.
  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf, Wait wait = {});
  // Reads until `buf` is full (stream sockets). When the peer closes first the error's text is
  // "Connection closed after {n} of {size} bytes"; n is also given in `*got` when asked for.
  base::Status read_exact(std::span<std::uint8_t> buf, Wait wait = {}, std::size_t* got = nullptr);
  // Writes all of `data` (stream) or `data` as one message (seqpacket). A closed peer gives an
  // error (EPIPE), never the signal.
  base::Status write_all(std::span<const std::uint8_t> data);

  base::Result<PeerCredentials> peer_credentials() const;

  // Ends both directions; a read blocked in another thread returns 0.
  void shutdown();
  void close();

 private:
  int fd_ = -1;
  Kind kind_ = Kind::stream;
};

struct ServerOptions {
  Kind kind = Kind::stream;
  mode_t mode = 0600;
  // One client at a time, as a pipe of a single instance: while a connection accepted by this
  // server is open the path is gone, so a second client is refused (not found); the next
  // accept() serves the path again.
  bool single_client = false;
  int backlog = 8;
};

class Server {
 public:
  // Binds and listens at `path`. A socket left at the path by an earlier run is replaced;
  // anything else there (a file, a folder, a link) is refused.
  static base::Result<Server> listen(const std::filesystem::path& path, ServerOptions options = {});
  Server() = default;
  ~Server();
  Server(Server&& o) noexcept;
  Server& operator=(Server&& o) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The next client. With single_client the listener is closed and the path removed once a
  // client is taken; the call after that listens again first.
  base::Result<Connection> accept(Wait wait = {});
  const std::filesystem::path& path() const { return path_; }
  bool listening() const { return fd_ >= 0; }
  // Stops listening and removes the path if it is still ours.
  void close();

 private:
  base::Status bind_listen();

  int fd_ = -1;
  std::filesystem::path path_;
  ServerOptions options_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Connects to the server at `path`. No server there: an error of kind not_found (no socket at
// the path, or nobody listening on it).
base::Result<Connection> connect(const std::filesystem::path& path, Kind kind);

}  // namespace platform::local_socket
