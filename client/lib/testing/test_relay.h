// The development relay with its test hooks, started for one test on a free loopback port.
#pragma once

#include <QString>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "messages/json.h"
#include "test_support/child_process.h"
#include "test_support/dev_relay.h"

namespace app::testing {

class TestRelay {
 public:
  explicit TestRelay(std::vector<std::string> extra = {}) {
    const char* bin = std::getenv("VELMORA_RELAY");
    if (!bin) return;
    std::vector<std::string> argv{bin, "--port", "0", "--test-hooks"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<test_support::ChildProcess>(argv);
    if (auto url = proc_->expect("velmora-relay listening on ")) {
      url_ = *url;
      port_ = url_.substr(url_.rfind(':') + 1);
    }
  }
  bool ok() const { return !port_.empty(); }
  QString url() const { return QString::fromStdString(url_); }
  const std::string& port() const { return port_; }

  test_support::HttpAnswer call(const std::string& method, const std::string& path,
                                const std::string& body = {}) const {
    return test_support::http_request(port_, method, path, body);
  }
  messages::Value json(const std::string& method, const std::string& path, const std::string& body = {}) const {
    auto parsed = messages::parse_json_value(call(method, path, body).body);
    return parsed ? *parsed : messages::Value();
  }
  // The next `count` requests of `path` get `status` (with a Location header when given).
  void fail(const std::string& path, int status, int count = 1, const std::string& location = {}) const {
    call("POST", "/test/fail",
         "{\"path\":\"" + path + "\",\"status\":" + std::to_string(status) + ",\"count\":" + std::to_string(count) +
             (location.empty() ? std::string() : ",\"location\":\"" + location + "\"") + "}");
  }
  struct Seen {
    std::string method, path;
    bool authorization;
  };
  std::vector<Seen> requests() const {
    std::vector<Seen> out;
    messages::Value list = json("GET", "/test/requests");
    if (!list.is_array()) return out;
    for (const messages::Value& r : list.as_array())
      out.push_back({r.find("method")->as_string(), r.find("path")->as_string(), r.find("authorization")->as_bool()});
    return out;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const Seen& s : requests()) n += s.path == path;
    return n;
  }
  void clearRequests() const { call("POST", "/test/requests/clear"); }

 private:
  std::unique_ptr<test_support::ChildProcess> proc_;
  std::string url_, port_;
};

}  // namespace app::testing
