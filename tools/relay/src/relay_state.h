#pragma once
// The relay's accounts, devices, tokens and live signaling connections. Single-threaded: the
// server calls it only from its one io_context thread, so nothing here locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace relay {

struct Options {
  std::chrono::seconds access_ttl{3600};
  std::string download_dir;  // serves /api/download/<file> from here when set
  bool test_hooks = false;   // serves the /test/ paths of test_hooks.cpp (loopback only)
  bool gamestream = true;    // admits GameStream launches (over TLS only); --no-gamestream: never
  std::string origin;        // scheme://host:port as bound, for addresses the relay hands out
  std::string secret;        // the access tokens' signing key (64 hex digits); empty: a new one
};

// Who a token speaks for: the account and the installation that signed in. A device is the
// installation's that registered it first, and no other installation's registration takes it.
struct Principal {
  std::string user, installation;
};

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;  // a Location header when not empty
};

// What the server gives the state for each WebSocket: a way to queue one text frame and a way to
// close the socket (after the frames already queued).
struct ConnectionSink {
  std::function<void(std::string)> send;
  std::function<void()> close;
  std::function<void()> drop;  // closes the TCP socket at once, without a close frame
};

class RelayState {
 public:
  explicit RelayState(Options options);

  HttpReply handle_http(const std::string& method, const std::string& target, const std::string& authorization,
                        const std::string& body);

  // Runs before every request, WebSocket upgrades included: with test hooks on it records the
  // request and answers it when a hook asked for the path to fail. Nothing means: serve it.
  std::optional<HttpReply> intercept(const std::string& method, const std::string& path, bool has_authorization);

  // Whom an access token speaks for, when it is ours, well-formed and not expired.
  std::optional<Principal> principal_for_access_token(const std::string& token) const;

  // Registers a new WebSocket connection of a signed-in installation; returns its client id.
  std::string open_connection(const Principal& principal, ConnectionSink sink);
  void close_connection(const std::string& client_id);
  void on_text(const std::string& client_id, const std::string& text);

 private:
  struct Account {
    std::string id, email, display_name;
  };
  struct Device {
    std::string id, access_id, name, platform = "linux", owner, pin;
    std::string installation;  // the installation that registered it
    std::string host_key;      // the registering program's own id for this machine
    std::string last_seen;
    std::string live_client;  // client id of the host connection serving it, or empty
  };
  struct Connection {
    std::string user_id, installation;
    ConnectionSink sink;
    enum class Role { None, Host, Device, Viewer } role = Role::None;
    std::string device_id;  // canonical id once registered
    std::string name;
    std::vector<std::string> peers;  // viewers of a host, or hosts of a viewer
    // A host's GameStream advertisement from RegisterHost or RegisterDevice, kept only when well-formed.
    struct GameStream {
      boost::json::array addresses;
      std::string cert_sha256;
      boost::json::value udp_candidates;
    };
    std::optional<GameStream> gamestream;
    std::set<std::string> gamestream_viewers;  // viewers whose request this host may answer with a launch
  };

  std::string issue_access_token(const Principal& principal) const;
  std::string issue_refresh_token(const Principal& principal);
  boost::json::object auth_reply(const Principal& principal);
  std::optional<std::string> bearer_user(const std::string& authorization) const;
  boost::json::object device_json(const Device& d) const;
  HttpReply handle_devices(const std::string& method, const std::string& path, const std::string& user,
                           const std::string& body);

  Device& device_for_registration(const Connection& conn, const std::string& host_key, const std::string& presented_id,
                                  const std::string& name);
  void send(const std::string& client_id, const boost::json::value& message);
  void send_error(const std::string& client_id, const std::string& text);
  static std::optional<Connection::GameStream> gamestream_advertisement(const boost::json::object& payload);
  void send_gamestream_endpoint(Connection& host, const std::string& host_id, const std::string& viewer,
                                const boost::json::object& response);
  void route(Connection& from, const std::string& from_id, const std::string& type, boost::json::object payload);
  void link(const std::string& a, const std::string& b);
  void tell_peers_gone(const std::string& client_id, const std::vector<std::string>& peers);

  // ---- signaling test hooks (signaling_hooks.cpp), served with --test-hooks ----
  std::optional<HttpReply> handle_signaling_hook(const std::string& method, const std::string& target,
                                                 const std::string& body);
  std::map<std::string, std::string> signaling_upload_tokens_;  // issued for RequestLogs -> request id

  // ---- test hooks (test_hooks.cpp): one row each in its table ----
  struct HookRequest {
    const std::string& method;
    const std::string& target;
    const boost::json::object& body;  // empty when the body is not a JSON object
  };
  using HookHandler = HttpReply (RelayState::*)(const HookRequest&);
  struct Hook {
    const char* method;
    const char* path;
    HookHandler handler;
    const char* what;  // for the README and GET /test/hooks
  };
  static const std::vector<Hook>& hooks();
  std::optional<HttpReply> handle_hook(const std::string& method, const std::string& target, const std::string& body);
  HttpReply hook_list(const HookRequest&);
  HttpReply hook_fail(const HookRequest&);
  HttpReply hook_requests(const HookRequest&);
  HttpReply hook_requests_clear(const HookRequest&);
  HttpReply hook_crash_reports(const HookRequest&);
  HttpReply hook_upload_token(const HookRequest&);
  HttpReply hook_log_uploads(const HookRequest&);

  struct SeenRequest {
    std::string method, path;
    bool authorization;
  };
  struct InjectedFailure {
    unsigned status;
    int remaining;
    std::string location;
  };

  HttpReply handle_log_upload(const std::string& authorization, const std::string& body);

  Options options_;
  std::string secret_;
  std::map<std::string, Account> accounts_;           // by user id
  std::map<std::string, std::string> installations_;  // installation id -> user id
  std::map<std::string, Principal> refresh_tokens_;   // refresh token -> whom it speaks for
  std::map<std::string, Device> devices_;             // by canonical id
  std::map<std::string, Connection> connections_;     // by client id
  std::vector<std::string> crash_reports_;
  std::map<std::string, std::string> upload_tokens_;  // single-use log upload token -> request id
  std::vector<std::string> log_uploads_;              // bodies of accepted uploads
  std::vector<SeenRequest> seen_;                     // with test hooks: every request but /test/
  std::map<std::string, InjectedFailure> failures_;   // by path
};

std::string random_hex(std::size_t bytes);
std::string base64url(const std::string& bytes);
std::optional<std::string> base64url_decode(const std::string& text);
std::string percent_decode(const std::string& text);

}  // namespace relay
