#pragma once
// The development relay ($VELMORA_RELAY) started for one test on a free loopback port, with a
// device ("box", installation "i-1") registered through its HTTP API so a host can sign in.

#include <memory>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace test_support {

class DevRelay {
 public:
  // `extra` goes on the relay's command line; `port` "0" picks a free one.
  explicit DevRelay(const std::vector<std::string>& extra = {}, const std::string& port = "0");
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  // Whether it listens and gave the device a token; otherwise error() says what went wrong.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& url() const { return url_; }  // http://127.0.0.1:<port>, https:// with --cert
  const std::string& port() const { return port_; }
  const std::string& token() const { return token_; }
  // Ends the relay (its connections drop); the object stays for its url and port.
  void stop();

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string error_, url_, port_, token_;
};

// A JSON POST to 127.0.0.1:`port` over HTTP/1.0; the response body, empty when it fails.
std::string http_post(const std::string& port, const std::string& target, const std::string& body);

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
};
// Any method to 127.0.0.1:`port` over HTTP/1.0, with a JSON body when `body` is not empty.
HttpAnswer http_request(const std::string& port, const std::string& method, const std::string& target,
                        const std::string& body = {});

}  // namespace test_support
