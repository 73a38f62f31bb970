#include "relay_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/hex.h"
#include "logging/log.h"

namespace relay {
namespace json = boost::json;

namespace {
constexpr const char* kTarget = "velmora_relay";
// Every installation signs in to this one account: the relay is a development server, not an
// account system.
constexpr const char* kDemoUser = "u-demo";

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

const json::string* str_field(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

std::string str_or(const json::object& o, const char* key, std::string fallback = {}) {
  const json::string* s = str_field(o, key);
  return s ? std::string(*s) : fallback;
}

HttpReply json_reply(unsigned status, const json::value& v) {
  return HttpReply{status, "application/json", json::serialize(v)};
}
HttpReply error_reply(unsigned status, const std::string& text) {
  return json_reply(status, json::object{{"error", text}});
}

std::optional<json::object> parse_object(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

std::string nine_digits() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::uint64_t n = 0;
  for (unsigned char c : b) n = (n << 8) | c;
  std::string s = std::to_string(100000000 + n % 900000000);
  return s;
}
}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return base::hex_lower(raw);
}

std::string base64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(const std::string& text) {
  std::string s = text;
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  std::size_t pad = (4 - s.size() % 4) % 4;
  if (pad == 3) return std::nullopt;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string percent_decode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex(text[i + 1]), l = hex(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

RelayState::RelayState(Options options)
    : options_(std::move(options)), secret_(options_.secret.empty() ? random_hex(32) : options_.secret) {
  accounts_[kDemoUser] = Account{kDemoUser, "demo@velmora.invalid", "Velmora demo"};
}

// ---- tokens -------------------------------------------------------------------------------

std::string RelayState::issue_access_token(const Principal& principal) const {
  std::int64_t now = unix_now();
  json::object claims{{"sub", principal.user},
                      {"ins", principal.installation},
                      {"iat", now},
                      {"exp", now + options_.access_ttl.count()},
                      {"jti", random_hex(8)}};
  std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = base64url(json::serialize(claims));
  std::string signing = head + "." + body;
  return signing + "." + base64url(hmac_sha256(secret_, signing));
}

std::string RelayState::issue_refresh_token(const Principal& principal) {
  std::string t = "r-" + random_hex(24);
  refresh_tokens_[t] = principal;
  return t;
}

std::optional<Principal> RelayState::principal_for_access_token(const std::string& token) const {
  auto d1 = token.find('.');
  if (d1 == std::string::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return std::nullopt;
  std::string signing = token.substr(0, d2);
  auto sig = base64url_decode(token.substr(d2 + 1));
  std::string expected = hmac_sha256(secret_, signing);
  if (!sig || sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  auto claims_text = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
  if (!claims_text) return std::nullopt;
  auto claims = parse_object(*claims_text);
  if (!claims) return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->value().is_int64() || exp->value().get_int64() <= unix_now()) return std::nullopt;
  std::string sub = str_or(*claims, "sub");
  if (!accounts_.count(sub)) return std::nullopt;
  return Principal{sub, str_or(*claims, "ins")};
}

std::optional<std::string> RelayState::bearer_user(const std::string& authorization) const {
  const std::string prefix = "Bearer ";
  if (authorization.rfind(prefix, 0) != 0) return std::nullopt;
  auto principal = principal_for_access_token(authorization.substr(prefix.size()));
  if (!principal) return std::nullopt;
  return principal->user;
}

json::object RelayState::auth_reply(const Principal& principal) {
  const Account& a = accounts_.at(principal.user);
  return json::object{
      {"user",
       json::object{{"id", a.id}, {"email", a.email}, {"display_name", a.display_name}, {"avatar_url", nullptr}}},
      {"access_token", issue_access_token(principal)},
      {"refresh_token", issue_refresh_token(principal)}};
}

// ---- HTTP ---------------------------------------------------------------------------------

json::object RelayState::device_json(const Device& d) const {
  return json::object{{"id", d.id},
                      {"access_id", d.access_id},
                      {"name", d.name},
                      {"platform", d.platform},
                      {"last_seen", d.last_seen},
                      {"is_online", !d.live_client.empty()},
                      {"has_pin", !d.pin.empty()}};
}

HttpReply RelayState::handle_http(const std::string& method, const std::string& target,
                                  const std::string& authorization, const std::string& body) {
  std::string path = target.substr(0, target.find('?'));
  if (auto hook = handle_signaling_hook(method, target, body)) return *hook;
  if (auto hook = handle_hook(method, target, body)) return *hook;

  if (path == "/api/logs/upload") {
    if (method != "POST") return error_reply(405, "method not allowed");
    return handle_log_upload(authorization, body);
  }
  if (path == "/api/auth/device") {
    if (method != "POST") return error_reply(405, "method not allowed");
    auto req = parse_object(body);
    if (!req || !str_field(*req, "installation_id") || str_field(*req, "installation_id")->empty())
      return error_reply(400, "installation_id required");
    const std::string installation = str_or(*req, "installation_id");
    installations_[installation] = kDemoUser;
    VLOG_INFO(kTarget, "device sign-in: {}", str_or(*req, "device_name"));
    return json_reply(200, auth_reply(Principal{kDemoUser, installation}));
  }
  if (path == "/api/auth/refresh") {
    if (method != "POST") return error_reply(405, "method not allowed");
    auto req = parse_object(body);
    std::string token = req ? str_or(*req, "refresh_token") : std::string();
    auto it = refresh_tokens_.find(token);
    if (it == refresh_tokens_.end()) return error_reply(401, "invalid refresh token");
    Principal principal = it->second;
    refresh_tokens_.erase(it);  // refresh tokens are single-use
    VLOG_INFO(kTarget, "token refreshed");
    return json_reply(200, auth_reply(principal));
  }
  if (path == "/api/crash/report") {
    if (method != "POST") return error_reply(405, "method not allowed");
    auto req = parse_object(body);
    if (!req) return error_reply(400, "JSON object required");
    crash_reports_.push_back(body);
    VLOG_WARN(kTarget, "crash report from {}: {}", str_or(*req, "device_name"), str_or(*req, "error_message"));
    return json_reply(200, json::object{{"ok", true}, {"report_id", "crash-" + std::to_string(crash_reports_.size())}});
  }
  if (path.rfind("/api/download/", 0) == 0) {
    if (method != "GET") return error_reply(405, "method not allowed");
    std::string name = path.substr(std::string("/api/download/").size());
    if (options_.download_dir.empty() || name.empty() || name.find('/') != std::string::npos || name[0] == '.')
      return error_reply(404, "not found");
    std::ifstream f(options_.download_dir + "/" + name, std::ios::binary);
    if (!f) return error_reply(404, "not found");
    std::ostringstream ss;
    ss << f.rdbuf();
    bool is_json = name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
    return HttpReply{200, is_json ? "application/json" : "application/octet-stream", ss.str()};
  }
  if (path == "/api/devices" || path.rfind("/api/devices/", 0) == 0) {
    auto user = bearer_user(authorization);
    if (!user) return error_reply(401, "Unauthorized");
    return handle_devices(method, path, *user, body);
  }
  return error_reply(404, "not found");
}

HttpReply RelayState::handle_devices(const std::string& method, const std::string& path, const std::string& user,
                                     const std::string& body) {
  if (path == "/api/devices") {
    if (method != "GET") return error_reply(405, "method not allowed");
    json::array list;
    for (auto& [id, d] : devices_)
      if (d.owner == user) list.push_back(device_json(d));
    return json_reply(200, list);
  }
  std::string rest = path.substr(std::string("/api/devices/").size());
  if (rest.rfind("access/", 0) == 0) {
    std::string digits = rest.substr(7);
    for (auto& [id, d] : devices_)
      if (d.access_id == digits) return json_reply(200, device_json(d));
    return error_reply(404, "ID not found");
  }
  auto slash = rest.find('/');
  std::string id = rest.substr(0, slash);
  auto it = devices_.find(id);
  if (it == devices_.end() || it->second.owner != user) return error_reply(404, "device not found");
  if (slash == std::string::npos) {
    if (method != "GET") return error_reply(405, "method not allowed");
    return json_reply(200, device_json(it->second));
  }
  if (rest.substr(slash) == "/pin" && method == "POST") {
    auto req = parse_object(body);
    if (!req || !str_field(*req, "pin")) return error_reply(400, "pin required");
    it->second.pin = str_or(*req, "pin");
    return json_reply(200, json::object{{"ok", true}});
  }
  return error_reply(404, "not found");
}

// ---- signaling ----------------------------------------------------------------------------

std::string RelayState::open_connection(const Principal& principal, ConnectionSink sink) {
  std::string id = "c-" + random_hex(8);
  Connection c;
  c.user_id = principal.user;
  c.installation = principal.installation;
  c.sink = std::move(sink);
  connections_.emplace(id, std::move(c));
  VLOG_INFO(kTarget, "signaling connection {} opened", id);
  return id;
}

void RelayState::close_connection(const std::string& client_id) {
  auto it = connections_.find(client_id);
  if (it == connections_.end()) return;
  std::vector<std::string> peers = std::move(it->second.peers);
  for (auto& [id, d] : devices_)
    if (d.live_client == client_id) {
      d.live_client.clear();
      d.last_seen = iso_now();
    }
  connections_.erase(it);
  tell_peers_gone(client_id, peers);
  VLOG_INFO(kTarget, "signaling connection {} closed", client_id);
}

void RelayState::tell_peers_gone(const std::string& client_id, const std::vector<std::string>& peers) {
  for (const std::string& p : peers) {
    auto pit = connections_.find(p);
    if (pit == connections_.end()) continue;
    std::erase(pit->second.peers, client_id);
    send(p, json::object{{"type", "PeerDisconnected"}, {"payload", json::object{{"peer_id", client_id}}}});
  }
}

void RelayState::send(const std::string& client_id, const json::value& message) {
  auto it = connections_.find(client_id);
  if (it != connections_.end()) it->second.sink.send(json::serialize(message));
}

void RelayState::send_error(const std::string& client_id, const std::string& text) {
  send(client_id, json::object{{"type", "Error"}, {"payload", json::object{{"message", text}}}});
}

void RelayState::link(const std::string& a, const std::string& b) {
  auto add = [this](const std::string& x, const std::string& y) {
    auto& peers = connections_.at(x).peers;
    if (std::find(peers.begin(), peers.end(), y) == peers.end()) peers.push_back(y);
  };
  add(a, b);
  add(b, a);
}

RelayState::Device& RelayState::device_for_registration(const Connection& conn, const std::string& host_key,
                                                        const std::string& presented_id, const std::string& name) {
  // Only the installation that registered a device speaks for it again: another sign-in that
  // names its id or its program's key gets a device of its own.
  auto its = [&conn](const Device& d) { return d.owner == conn.user_id && d.installation == conn.installation; };
  Device* dev = nullptr;
  if (auto it = devices_.find(presented_id); !presented_id.empty() && it != devices_.end() && its(it->second))
    dev = &it->second;
  if (!dev && !host_key.empty())
    for (auto& [id, d] : devices_)
      if (its(d) && d.host_key == host_key) dev = &d;
  if (!dev) {
    // A UUID's text form, as the real server gives: the host keeps only identities of that shape.
    std::string hex = random_hex(16);
    std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                     "-" + hex.substr(20, 12);
    Device d;
    d.id = id;
    d.access_id = nine_digits();
    d.owner = conn.user_id;
    d.installation = conn.installation;
    d.host_key = host_key;
    dev = &devices_.emplace(id, std::move(d)).first->second;
  }
  if (!name.empty()) dev->name = name;
  dev->last_seen = iso_now();
  return *dev;
}

void RelayState::on_text(const std::string& client_id, const std::string& text) {
  auto cit = connections_.find(client_id);
  if (cit == connections_.end()) return;
  Connection& conn = cit->second;
  auto msg = parse_object(text);
  const json::string* type = msg ? str_field(*msg, "type") : nullptr;
  if (!type) {
    send_error(client_id, "Invalid message: expected a JSON object with a string \"type\"");
    return;
  }
  std::string t(*type);
  json::object payload;
  if (auto p = msg->find("payload"); p != msg->end() && p->value().is_object()) payload = p->value().get_object();

  if (t == "Ping") {
    send(client_id, json::object{{"type", "Pong"}});
    return;
  }
  if (t == "Pong") return;
  if (t == "Disconnect") {
    // Ends the sender's sessions, not its connection: the app's one signaling socket serves
    // the next session and the host mode too.
    std::vector<std::string> peers = std::move(conn.peers);
    conn.peers.clear();
    tell_peers_gone(client_id, peers);
    VLOG_INFO(kTarget, "{} ended its pairings", client_id);
    return;
  }
  if (t == "RegisterHost" || t == "RegisterDevice" || t == "RegisterViewer") {
    std::string name = str_or(payload, "device_name");
    std::string presented, host_key;
    if (t == "RegisterHost") {
      host_key = str_or(payload, "device_id");
      presented = str_or(payload, "persistent_device_id");
    } else if (t == "RegisterDevice") {
      presented = str_or(payload, "device_id");
    } else {
      host_key = str_or(payload, "device_id");
      presented = host_key;
    }
    Device& dev = device_for_registration(conn, host_key, presented, name);
    conn.device_id = dev.id;
    conn.name = name;
    if (t == "RegisterViewer") {
      conn.role = Connection::Role::Viewer;
      send(client_id,
           json::object{{"type", "Registered"},
                        {"payload",
                         json::object{{"client_id", client_id}, {"connection_code", nullptr}, {"device_id", dev.id}}}});
    } else {
      conn.role = t == "RegisterHost" ? Connection::Role::Host : Connection::Role::Device;
      dev.live_client = client_id;  // a newer registration of the same installation takes over
      // Both registrations carry the advertisement: an always-on host registers as a device.
      conn.gamestream = gamestream_advertisement(payload);
      if (t == "RegisterHost")
        send(client_id, json::object{{"type", "Registered"},
                                     {"payload", json::object{{"client_id", client_id},
                                                              {"connection_code", dev.access_id},
                                                              {"device_id", dev.id}}}});
      else
        send(client_id, json::object{{"type", "DeviceRegistered"},
                                     {"payload", json::object{{"client_id", client_id}, {"device_id", dev.id}}}});
    }
    VLOG_INFO(kTarget, "{} registered by {} as {} ({})", dev.id, client_id, t, name);
    return;
  }
  if (conn.role == Connection::Role::None) {
    send_error(client_id, "Not registered");
    return;
  }
  route(conn, client_id, t, std::move(payload));
}

std::optional<RelayState::Connection::GameStream> RelayState::gamestream_advertisement(const json::object& payload) {
  static const std::regex sha("^[0-9a-f]{64}$");
  auto port = payload.find("gamestream_port");
  auto cert = payload.find("gamestream_cert_sha256");
  auto addresses = payload.find("gamestream_addresses");
  if (port == payload.end() || !port->value().is_int64() || port->value().get_int64() != 47989) return std::nullopt;
  if (cert == payload.end() || !cert->value().is_string() ||
      !std::regex_match(std::string(cert->value().get_string()), sha))
    return std::nullopt;
  if (addresses == payload.end() || !addresses->value().is_array() || addresses->value().get_array().empty())
    return std::nullopt;
  Connection::GameStream gs;
  gs.addresses = addresses->value().get_array();
  gs.cert_sha256 = std::string(cert->value().get_string());
  if (auto udp = payload.find("gamestream_udp_candidates"); udp != payload.end() && udp->value().is_object())
    gs.udp_candidates = udp->value();
  return gs;
}

void RelayState::send_gamestream_endpoint(Connection& host, const std::string& host_id, const std::string& viewer,
                                          const json::object& response) {
  if (!host.gamestream || !host.gamestream_viewers.erase(viewer)) return;
  auto token = response.find("gamestream_launch_token");
  auto expires = response.find("gamestream_expires_at_ms");
  if (token == response.end() || !token->value().is_string() || expires == response.end() ||
      !expires->value().is_int64())
    return;
  json::object endpoint{{"host_client_id", host_id},
                        {"addresses", host.gamestream->addresses},
                        {"port", 47989},
                        {"certificate_sha256", host.gamestream->cert_sha256},
                        {"launch_token", token->value()},
                        {"expires_at_ms", expires->value()}};
  if (!host.gamestream->udp_candidates.is_null()) endpoint["udp_candidates"] = host.gamestream->udp_candidates;
  send(viewer, json::object{{"type", "GameStreamEndpoint"}, {"payload", endpoint}});
}

void RelayState::route(Connection& from, const std::string& from_id, const std::string& type, json::object payload) {
  using Role = Connection::Role;
  auto live = [this](const std::string& id) { return connections_.find(id); };

  if (type == "DirectConnectRequest") {
    std::string target = str_or(payload, "target_device_id");
    auto dit = devices_.find(target);
    auto reply = [&](bool ok, const std::string& err, const std::string& host) {
      json::object p{{"success", ok}};
      if (!err.empty()) p["error"] = err;
      if (!host.empty()) p["host_client_id"] = host;
      send(from_id, json::object{{"type", "DirectConnectResult"}, {"payload", p}});
    };
    if (dit == devices_.end() || dit->second.owner != from.user_id) return reply(false, "Device not found", "");
    Device& dev = dit->second;
    if (dev.live_client.empty() || live(dev.live_client) == connections_.end())
      return reply(false, "Device is offline", "");
    if (!dev.pin.empty() && str_or(payload, "pin") != dev.pin) return reply(false, "Invalid PIN", "");
    std::string host = dev.live_client;
    link(host, from_id);
    json::value codec = nullptr;
    if (auto c = payload.find("codec"); c != payload.end() && c->value().is_string()) codec = c->value();
    bool gs_first = false;
    if (auto g = payload.find("gamestream_first"); g != payload.end() && g->value().is_bool())
      gs_first = g->value().get_bool();
    // A launch is admitted only over TLS, where the endpoint's token and pin travel protected.
    auto& host_conn = connections_.at(host);
    const bool authorized = gs_first && options_.gamestream && options_.origin.rfind("https://", 0) == 0 &&
                            host_conn.gamestream.has_value();
    if (authorized)
      host_conn.gamestream_viewers.insert(from_id);
    else
      host_conn.gamestream_viewers.erase(from_id);
    send(host, json::object{{"type", "ConnectionRequest"},
                            {"payload", json::object{{"viewer_id", from_id},
                                                     {"viewer_name", from.name},
                                                     {"codec", codec},
                                                     {"gamestream_authorized", authorized},
                                                     {"gamestream_first", gs_first}}}});
    return reply(true, "", host);
  }

  // Everything else goes to one peer named by the sender; the relay fills the sender's id itself
  // so that a client cannot pose as another peer.
  std::string target;
  json::object out;
  if (type == "ConnectionResponse") {
    if (from.role == Role::Viewer) return send_error(from_id, "ConnectionResponse is for hosts");
    target = str_or(payload, "viewer_id");
    out = std::move(payload);
    out["host_id"] = from_id;
    auto acc = out.find("accepted");
    const bool accepted = acc != out.end() && acc->value().is_bool() && acc->value().get_bool();
    if (!accepted && !out.contains("reason")) out["reason"] = "Host refused the connection";
    if (accepted) send_gamestream_endpoint(from, from_id, target, out);
  } else if (type == "StartWebRtcFallback" || type == "StartFileTransport" || type == "StartDataTransport") {
    target = str_or(payload, "target_id");
    out["viewer_id"] = from_id;
    if (type == "StartWebRtcFallback") {
      auto take = [&](const char* k) {
        auto it = payload.find(k);
        out[k] = (it != payload.end() && it->value().is_string()) ? it->value() : json::value(nullptr);
      };
      take("reason");
      take("codec");
    }
  } else if (type == "PeerDisconnected") {
    target = str_or(payload, "peer_id");
    out["peer_id"] = from_id;
  } else if (type == "SdpOffer" || type == "SdpAnswer" || type == "IceCandidate" ||
             type == "GameStreamControlRequest" || type == "GameStreamControlResponse") {
    target = str_or(payload, "target_id");
    out = std::move(payload);
    out["from_id"] = from_id;
  } else {
    return send_error(from_id, "Unsupported message type: " + type);
  }

  auto tit = live(target);
  if (target.empty() || tit == connections_.end() || tit->second.user_id != from.user_id) {
    return send_error(from_id,
                      type + ": peer " + (target.empty() ? std::string("(none)") : target) + " is not connected");
  }
  // Only peers that a connection request paired may talk, except that a host may address a
  // viewer it was introduced to and vice versa.
  auto& peers = from.peers;
  if (std::find(peers.begin(), peers.end(), target) == peers.end()) {
    return send_error(from_id, type + ": peer " + target + " is not paired with you");
  }
  if (type == "PeerDisconnected") {
    std::erase(peers, target);
    std::erase(tit->second.peers, from_id);
  }
  send(target, json::object{{"type", type}, {"payload", out}});
}

}  // namespace relay
