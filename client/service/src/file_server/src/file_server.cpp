#include "file_server/file_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/uuid.h"
#include "file_channel/path_rules.h"
#include "logging/log.h"
#include "platform/paths.h"
#include "runtime/blocking.h"
#include "runtime/time.h"

namespace file_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Slot {
  std::mutex mu;
  std::optional<std::uint16_t> port;
  // Holder (a viewer id) -> its capability.
  std::map<std::string, std::string, std::less<>> tokens;
  // The connections that presented a capability: their holder and socket, so that taking it
  // back ends them too. A connection leaves before its socket closes, so no fd here is stale.
  std::map<std::uint64_t, std::pair<std::string, int>> open;
  std::uint64_t next_open = 0;
};
Slot& slot() {
  static Slot s;
  return s;
}
std::atomic<std::size_t> open_connections{0};

std::string make_token() {
  auto u = base::Uuid::new_v4();
  return u.ok() ? u->simple() : std::string();
}

// One place of a counter, taken only while there is room; given back however the connection ends.
class Permit {
 public:
  static std::optional<Permit> take(std::atomic<std::size_t>& count, std::size_t cap) {
    if (count.fetch_add(1) >= cap) {
      count.fetch_sub(1);
      return std::nullopt;
    }
    return Permit(count);
  }
  Permit(Permit&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit Permit(std::atomic<std::size_t>& count) : count_(&count) {}
  std::atomic<std::size_t>* count_;
};

// A place among the connections still waiting for their capability, counted in all, per peer
// address and per network. Taking one never fails: when a count is full, the oldest waiting
// connection under it is shut down and loses its place. Given back however the wait ends, always
// before the socket closes, so no descriptor here is stale.
class PendingPlace {
 public:
  static PendingPlace take(const std::string& address, const std::string& network, int fd) {
    auto& b = book();
    std::lock_guard l(b.mu);
    auto count = [](const std::map<std::string, std::size_t>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::size_t{0} : it->second;
    };
    if (count(b.by_address, address) >= kPendingPerAddressCap) {
      b.drop_oldest([&](const Entry& e) { return e.address == address; });
    } else if (count(b.by_network, network) >= kPendingPerNetworkCap) {
      b.drop_oldest([&](const Entry& e) { return e.network == network; });
    } else if (b.waiting.size() >= kPendingHandshakeCap) {
      b.drop_oldest([](const Entry&) { return true; });
    }
    const std::uint64_t id = b.next++;
    b.waiting.emplace(id, Entry{address, network, fd});
    ++b.by_address[address];
    ++b.by_network[network];
    return PendingPlace(id);
  }
  PendingPlace(PendingPlace&& o) noexcept : id_(std::exchange(o.id_, std::nullopt)) {}
  PendingPlace& operator=(PendingPlace&&) = delete;
  ~PendingPlace() {
    if (!id_) return;
    auto& b = book();
    std::lock_guard l(b.mu);
    if (auto it = b.waiting.find(*id_); it != b.waiting.end()) b.erase(it);
  }
  // Whether a newer connection took this one's place.
  bool dropped() const {
    auto& b = book();
    std::lock_guard l(b.mu);
    return id_ && !b.waiting.contains(*id_);
  }
  static std::size_t waiting() {
    auto& b = book();
    std::lock_guard l(b.mu);
    return b.waiting.size();
  }

 private:
  struct Entry {
    std::string address;
    std::string network;
    int fd;
  };
  struct Book {
    std::mutex mu;
    std::map<std::uint64_t, Entry> waiting;  // by arrival, oldest first
    std::map<std::string, std::size_t> by_address;
    std::map<std::string, std::size_t> by_network;
    std::uint64_t next = 0;

    static void release(std::map<std::string, std::size_t>& counts, const std::string& key) {
      auto c = counts.find(key);
      if (c != counts.end() && --c->second == 0) counts.erase(c);
    }
    void erase(std::map<std::uint64_t, Entry>::iterator it) {
      release(by_address, it->second.address);
      release(by_network, it->second.network);
      waiting.erase(it);
    }
    template <class Pred>
    void drop_oldest(Pred which) {
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (!which(it->second)) continue;
        ::shutdown(it->second.fd, SHUT_RDWR);
        erase(it);
        return;
      }
    }
  };
  static Book& book() {
    static Book b;
    return b;
  }
  explicit PendingPlace(std::uint64_t id) : id_(id) {}
  std::optional<std::uint64_t> id_;
};

std::string peer_text(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

base::Err io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Err("early eof");
  return base::Err(ec.message());
}

runtime::Task<base::Status> read_exact(tcp::socket& s, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), kTuple);
  if (ec) co_return io_error(ec);
  co_return base::ok();
}

runtime::Task<base::Status> write_exact(tcp::socket& s, const void* data, std::size_t n) {
  auto [ec, put] = co_await asio::async_write(s, asio::buffer(data, n), kTuple);
  if (ec) co_return base::Err(ec.message());
  co_return base::ok();
}

std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Which holder's capability this is, comparing in constant time with every one.
std::optional<std::string> capability_holder(std::string_view presented) {
  if (presented.size() != 32) return std::nullopt;
  auto& s = slot();
  std::lock_guard l(s.mu);
  std::optional<std::string> found;
  for (const auto& [holder, token] : s.tokens) {
    if (token.size() == 32 && CRYPTO_memcmp(token.data(), presented.data(), 32) == 0) found = holder;
  }
  return found;
}

// Ends the registered connections `which` selects; the caller holds the slot's lock.
template <class Pred>
void end_connections(Slot& s, Pred which) {
  for (const auto& [n, conn] : s.open) {
    if (which(conn.first)) ::shutdown(conn.second, SHUT_RDWR);
  }
}

// A connection counted under its holder while it lasts; refused when the capability was
// taken back between the comparison and now.
class OpenConnection {
 public:
  OpenConnection(const std::string& holder, const std::string& token, int fd) {
    auto& s = slot();
    std::lock_guard l(s.mu);
    auto it = s.tokens.find(holder);
    if (it == s.tokens.end() || it->second != token) return;
    id_ = s.next_open++;
    s.open.emplace(*id_, std::make_pair(holder, fd));
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() {
    if (!id_) return;
    auto& s = slot();
    std::lock_guard l(s.mu);
    s.open.erase(*id_);
  }
  explicit operator bool() const { return id_.has_value(); }

 private:
  std::optional<std::uint64_t> id_;
};

// The capability a connection presented, and whose it is.
struct Capability {
  std::string holder;
  std::string token;
};

struct Handshake {
  std::uint8_t kind = 0;
  std::string path;
  std::uint64_t size = 0;
};

runtime::Task<base::Result<Capability>> read_capability(tcp::socket& s) {
  std::uint8_t cap[32];
  auto st = co_await read_exact(s, cap, sizeof cap);
  if (!st.ok()) co_return st.err();
  Capability c;
  c.token.assign(reinterpret_cast<const char*>(cap), sizeof cap);
  auto holder = capability_holder(c.token);
  if (!holder) co_return base::Err("invalid transfer capability");
  c.holder = std::move(*holder);
  co_return c;
}

// The handshake after the capability.
runtime::Task<base::Result<Handshake>> read_handshake(tcp::socket& s) {
  Handshake h;
  auto st = co_await read_exact(s, &h.kind, 1);
  if (!st.ok()) co_return st.err();
  std::uint8_t len[2];
  st = co_await read_exact(s, len, 2);
  if (!st.ok()) co_return st.err();
  const std::size_t n = static_cast<std::size_t>(big_endian(len, 2));
  if (n == 0 || n > kMaxPathLength) co_return base::Err("invalid path length");
  h.path.resize(n);
  st = co_await read_exact(s, h.path.data(), n);
  if (!st.ok()) co_return st.err();
  if (!platform::valid_utf8(h.path)) co_return base::Err("path is not UTF-8");
  // Every known kind carries the size, the download's too (the client always sends it).
  if (h.kind >= 1 && h.kind <= 3) {
    std::uint8_t size[8];
    st = co_await read_exact(s, size, 8);
    if (!st.ok()) co_return st.err();
    h.size = big_endian(size, 8);
  }
  co_return h;
}

runtime::Task<void> send_status(tcp::socket& s, std::uint8_t status) {
  auto st = co_await write_exact(s, &status, 1);
  (void)st;
}

runtime::Task<base::Status> send_zero_length(tcp::socket& s) {
  const std::uint8_t zero[8] = {};
  auto st = co_await write_exact(s, zero, 8);
  co_return st;
}

runtime::Task<base::Status> download(tcp::socket& s, std::string path, file_transfer::SharedConsoleFiles files) {
  VLOG_INFO(kLogTarget, "file-server: download '{}'", path);
  auto job = files->run([path](const platform::UserIdentity&) { return file_transfer::open_regular_file(path); });
  auto opened = co_await std::move(job);
  if (!opened.ok()) {
    VLOG_WARN(kLogTarget, "file-server: download open failed: {}", opened.error());
    auto st = co_await send_zero_length(s);
    co_return st;
  }
  if (!opened->file || opened->size > kMaxTransferBytes) {
    VLOG_WARN(kLogTarget, "file-server: download is not regular or exceeds transfer limit");
    auto st = co_await send_zero_length(s);
    co_return st;
  }
  auto file = opened->file;
  std::uint8_t header[8];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(opened->size >> (56 - 8 * i));
  auto st = co_await write_exact(s, header, 8);
  if (!st.ok()) co_return st;
  auto buf = std::make_shared<std::vector<std::uint8_t>>(kTransferBuffer);
  for (;;) {
    auto read_job = runtime::spawn_blocking([file, buf]() -> base::Result<std::size_t> {
      for (;;) {
        ssize_t n = ::read(file->fd, buf->data(), buf->size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return base::Err(base::os_error_text(errno));
      }
    });
    auto n = co_await std::move(read_job);
    if (!n.ok()) co_return n.err();
    if (*n == 0) co_return base::ok();
    auto write = runtime::timeout(kStallTimeout, write_exact(s, buf->data(), *n));
    auto w = co_await std::move(write);
    if (!w.ok()) co_return base::Err(w.kind() == base::ErrorKind::timed_out ? "download stalled" : w.error());
    if (!w->ok()) co_return w->err();
  }
}

// The announced bytes into the staged file; the count received when the client closed early.
runtime::Task<base::Result<std::uint64_t>> receive_upload(tcp::socket& s,
                                                          std::shared_ptr<file_transfer::PartialFile> out,
                                                          std::uint64_t size) {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(kTransferBuffer);
  std::uint64_t received = 0;
  while (received < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kTransferBuffer, size - received));
    auto read = runtime::timeout(kStallTimeout,
                                 [](tcp::socket& s, std::shared_ptr<std::vector<std::uint8_t>> b,
                                    std::size_t want) -> runtime::Task<base::Result<std::size_t>> {
                                   auto [ec, n] = co_await s.async_read_some(asio::buffer(b->data(), want), kTuple);
                                   if (ec == asio::error::eof) co_return std::size_t{0};
                                   if (ec) co_return base::Err(ec.message());
                                   co_return n;
                                 }(s, buf, want));
    auto r = co_await std::move(read);
    if (!r.ok()) co_return base::Err(r.kind() == base::ErrorKind::timed_out ? "upload stalled" : r.error());
    if (!r->ok()) co_return r->err();
    const std::size_t n = **r;
    if (n == 0) break;
    auto write = runtime::spawn_blocking(
        [out, buf, n] { return file_transfer::write_all(out->fd, std::span<const std::uint8_t>(buf->data(), n)); });
    auto st = co_await std::move(write);
    if (!st.ok()) co_return st.err();
    received += n;
  }
  co_return received;
}

runtime::Task<base::Status> handle_upload(tcp::socket& s, std::optional<std::string> dir, std::string name,
                                          std::uint64_t size, file_transfer::SharedConsoleFiles files) {
  if (size > kMaxTransferBytes) {
    VLOG_WARN(kLogTarget, "file-server: rejected oversized upload ({} bytes)", size);
    co_await send_status(s, 1);
    co_return base::ok();
  }
  auto bare = check_bare_file_name(name);
  if (!bare) {
    co_await send_status(s, 1);
    co_return base::ok();
  }
  VLOG_INFO(kLogTarget, "file-server: upload start '{}' ({} bytes)", *bare, size);
  const std::string temp = upload_temp_path().string();
  auto create =
      files->run([temp](const platform::UserIdentity&) -> base::Result<std::shared_ptr<file_transfer::PartialFile>> {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return base::Err(base::os_error_text(errno));
        return std::make_shared<file_transfer::PartialFile>(fd);
      });
  auto file = co_await std::move(create);
  if (!file.ok()) co_return file.err();
  auto out = std::move(*file);
  auto receiving = receive_upload(s, out, size);
  auto received = co_await std::move(receiving);
  if (!received.ok()) {
    // A reset, a stall or a failed write: the staged file goes with the connection.
    out.reset();
    auto rm = file_transfer::discard_staged_file(files, temp);
    co_await std::move(rm);
    co_return received.err();
  }
  // The same end as the data channels' uploads: flushed to the disk, or refused.
  auto target = [dir, name = *bare](const platform::UserIdentity& who) {
    std::filesystem::path folder = dir ? std::filesystem::path(*dir) : platform::xdg_desktop_dir(who);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // made as the user; a failure shows at the move
    return file_paths::join(folder.string(), name);
  };
  auto finish = file_transfer::finish_staged_upload(files, std::move(out), temp, *received == size, std::move(target));
  auto done = co_await std::move(finish);
  using Step = file_transfer::FinishedUpload::Step;
  switch (done.step) {
    case Step::placed:
      VLOG_INFO(kLogTarget, "file-server: upload complete \u2192 {}", done.target);
      co_await send_status(s, 0);
      co_return base::ok();
    case Step::sync_failed:
      VLOG_ERROR(kLogTarget, "file-server: upload flush failed '{}': {} \u2014 deleting", *bare, done.error);
      break;
    case Step::incomplete:
      VLOG_ERROR(kLogTarget, "file-server: upload INCOMPLETE '{}' ({}/{} bytes) \u2014 deleting", *bare, *received,
                 size);
      break;
    case Step::place_failed:
      VLOG_ERROR(kLogTarget, "file-server: move to Desktop failed: {}",
                 done.error.empty() ? done.placed.copy_error : done.error);
      break;
  }
  co_await send_status(s, 1);
  co_return base::ok();
}

runtime::Task<base::Status> serve(tcp::socket& s, const std::string& peer, file_transfer::SharedConsoleFiles files,
                                  std::optional<PendingPlace>& pending) {
  const auto started = runtime::Clock::now();
  auto cap_task = runtime::timeout(kCapabilityDeadline, read_capability(s));
  auto cap = co_await std::move(cap_task);
  if (pending && pending->dropped()) co_return base::Err("dropped for a newer connection");
  if (!cap.ok()) co_return base::Err("handshake timed out");
  if (!cap->ok()) co_return cap->err();
  // Counted under its holder from here, so taking the capability back ends it; refused when that
  // happened since it was compared.
  OpenConnection registered((*cap)->holder, (*cap)->token, s.native_handle());
  if (!registered) co_return base::Err("invalid transfer capability");
  pending.reset();
  // Only a connection that holds the capability takes one of the places, so idle connections
  // cannot crowd out a viewer.
  auto permit = Permit::take(open_connections, kConnectionCap);
  if (!permit) {
    VLOG_WARN(kLogTarget, "file-server: connection cap reached; rejecting {}", peer);
    co_return base::ok();
  }
  const auto left = std::max(runtime::Duration::zero(), started + kHandshakeDeadline - runtime::Clock::now());
  auto hs_task = runtime::timeout(left, read_handshake(s));
  auto hs = co_await std::move(hs_task);
  if (!hs.ok()) co_return base::Err("handshake timed out");
  if (!hs->ok()) co_return hs->err();
  Handshake h = std::move(**hs);
  switch (h.kind) {
    case 3: {
      auto parts = file_paths::split_file_path(h.path);
      if (!parts) co_return base::ok();
      auto t = handle_upload(s, parts->first, parts->second, h.size, files);
      co_return co_await std::move(t);
    }
    case 2: {
      if (!file_paths::is_absolute(h.path, false)) co_return base::ok();
      auto t = download(s, h.path, files);
      co_return co_await std::move(t);
    }
    case 1: {
      if (!check_bare_file_name(h.path)) co_return base::ok();
      auto t = handle_upload(s, std::nullopt, h.path, h.size, files);
      co_return co_await std::move(t);
    }
    default: co_return base::ok();
  }
}

// Ends our side and reads what the client still sends until it closes (or 5 s pass), so that
// closing with unread bytes never answers with a reset that cuts the tail of what we sent.
runtime::Task<void> drain_and_close(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  auto drain = runtime::timeout(std::chrono::seconds(5), [](tcp::socket& s) -> runtime::Task<void> {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (;;) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (e) co_return;
    }
  }(s));
  (void)co_await std::move(drain);
  s.close(ec);
}

runtime::Task<void> run_connection(tcp::socket socket, std::string peer, file_transfer::SharedConsoleFiles files,
                                   std::optional<PendingPlace> pending) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto t = serve(socket, peer, std::move(files), pending);
  auto st = co_await std::move(t);
  pending.reset();  // before the descriptor can close
  if (!st.ok()) VLOG_WARN(kLogTarget, "file-server: conn {} error: {}", peer, st.error());
  co_await drain_and_close(socket);
}

runtime::Task<void> run_listener(std::shared_ptr<tcp::acceptor> acceptor, file_transfer::SharedConsoleFiles files) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      VLOG_WARN(kLogTarget, "file-server: accept error: {}", ec.message());
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      // One failed accept (a full descriptor table, a peer gone before it was taken) does not
      // end the listener.
      co_await runtime::sleep(std::chrono::milliseconds(50));
      continue;
    }
    boost::system::error_code pe;
    const auto ep = sock.remote_endpoint(pe);
    const std::string peer = pe ? std::string("unknown") : peer_text(ep);
    auto pending =
        pe ? PendingPlace::take({}, {}, sock.native_handle())
           : PendingPlace::take(ep.address().to_string(), source_network(ep.address()), sock.native_handle());
    auto ex = acceptor->get_executor();
    (void)runtime::spawn(ex, run_connection(std::move(sock), peer, files, std::move(pending)));
  }
}

}  // namespace

std::optional<std::uint16_t> listening_port() {
  auto& s = slot();
  std::lock_guard l(s.mu);
  return s.port;
}

std::optional<AdvertisedEndpoint> advertised_endpoint(std::string_view holder) {
  auto& s = slot();
  std::lock_guard l(s.mu);
  if (!s.port) return std::nullopt;
  auto it = s.tokens.find(holder);
  if (it == s.tokens.end()) {
    std::string token = make_token();
    if (token.size() != 32) return std::nullopt;
    it = s.tokens.emplace(std::string(holder), std::move(token)).first;
  }
  return AdvertisedEndpoint{it->second, *s.port};
}

void renew_capability() {
  auto& s = slot();
  std::lock_guard l(s.mu);
  s.tokens.clear();
  end_connections(s, [](const std::string&) { return true; });
}

void revoke_capability(std::string_view holder) {
  auto& s = slot();
  std::lock_guard l(s.mu);
  auto it = s.tokens.find(holder);
  if (it == s.tokens.end()) return;
  s.tokens.erase(it);
  end_connections(s, [holder](const std::string& h) { return h == holder; });
}

bool capability_matches(std::string_view presented) { return capability_holder(presented).has_value(); }

void start(runtime::Executor ex, file_transfer::SharedConsoleFiles files) {
  auto& s = slot();
  std::lock_guard l(s.mu);
  if (s.port) return;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    VLOG_WARN(kLogTarget, "file-server: bind failed: {}", ec.message());
    return;
  }
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return;
  (void)runtime::spawn(ex, run_listener(acceptor, std::move(files)));
  VLOG_INFO(kLogTarget, "File transfer TCP server listening on 0.0.0.0:{}", local.port());
  s.port = local.port();
}

runtime::Task<void> handle_connection(tcp::socket socket, std::string peer, file_transfer::SharedConsoleFiles files) {
  auto t = run_connection(std::move(socket), std::move(peer), std::move(files), std::nullopt);
  co_await std::move(t);
}

std::size_t pending_handshakes() { return PendingPlace::waiting(); }

std::optional<std::string> check_bare_file_name(std::string_view name) { return file_paths::bare_name(name); }

std::filesystem::path upload_temp_path() {
  auto u = base::Uuid::new_v4();
  const std::string digits = u.ok() ? u->simple() : std::string(32, '0');
  return file_paths::join(file_transfer::upload_temp_dir().string(), "velmora_tcp_" + digits + ".part");
}

}  // namespace file_server
