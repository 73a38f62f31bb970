#include "test_support/dev_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "messages/json.h"
#include "web/http_client.h"

namespace test_support {

HttpAnswer http_request(const std::string& port, const std::string& method, const std::string& target,
                        const std::string& body) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return answer;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return answer;
  }
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string res;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    res.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto at = res.find("\r\n\r\n");
  if (at == std::string::npos || res.rfind("HTTP/", 0) != 0) return answer;
  answer.status = std::atoi(res.c_str() + res.find(' ') + 1);
  answer.body = res.substr(at + 4);
  return answer;
}

std::string http_post(const std::string& port, const std::string& target, const std::string& body) {
  return http_request(port, "POST", target, body).body;
}

HttpAnswer fetch_url(const std::string& method, const std::string& url, const std::string& body) {
  web::Request req;
  req.method = method;
  req.url = url;
  if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(20);
  HttpAnswer answer;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, web::fetch(std::move(req)), [&answer](std::exception_ptr e, base::Result<web::Response> r) {
    if (e || !r.ok()) return;
    answer.status = static_cast<int>(r->status);
    answer.body = std::move(r->body);
  });
  io.run();
  return answer;
}

std::optional<TestCa> make_test_ca(const std::string& folder) {
  const char* source = std::getenv("VELMORA_SOURCE_DIR");
  if (!source) return std::nullopt;
  std::vector<std::string> argv{
      "/usr/bin/python3", "-c",
      "import sys; sys.path.insert(0, sys.argv[1]); import devstack; print(*devstack.test_ca(sys.argv[2]))",
      std::string(source) + "/tools/devstack", folder};
  ChildProcess maker(argv);
  auto line = maker.read_line(std::chrono::seconds(30));
  if (!line) return std::nullopt;
  TestCa ca;
  std::istringstream words(*line);
  if (!(words >> ca.ca >> ca.cert >> ca.key)) return std::nullopt;
  return ca;
}

DevRelay::DevRelay(const std::vector<std::string>& extra, const std::string& port) {
  const char* bin = std::getenv("VELMORA_RELAY");
  if (!bin) {
    error_ = "VELMORA_RELAY not set";
    return;
  }
  std::vector<std::string> argv{bin, "--port", port};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = std::make_unique<ChildProcess>(argv);
  auto url = proc_->expect("velmora-relay listening on ");
  if (!url) {
    error_ = "the relay did not say where it listens";
    return;
  }
  url_ = *url;
  port_ = url_.substr(url_.rfind(':') + 1);
  const std::string device = R"({"installation_id":"i-1","device_name":"box"})";
  const std::string reply = post("/api/auth/device", device).body;
  auto auth = messages::parse_json_value(reply);
  const messages::Value* token = auth.ok() ? auth->find("access_token") : nullptr;
  if (!token || !token->is_string() || token->as_string().empty()) {
    error_ = "no access token from the relay: " + reply;
    return;
  }
  token_ = token->as_string();
}

HttpAnswer DevRelay::post(const std::string& target, const std::string& body) const {
  return fetch_url("POST", url_ + target, body);
}

void DevRelay::stop() {
  if (proc_) proc_->stop();
  proc_.reset();
}

}  // namespace test_support
