#pragma once
// The development relay ($VELMORA_RELAY) started for one test on a free loopback port, with a
// device ("box", installation "i-1") registered through its HTTP API so a host can sign in.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace test_support {

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
};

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
  // A JSON POST to one of its paths (the test hooks), over HTTP or TLS as the relay serves.
  HttpAnswer post(const std::string& target, const std::string& body) const;
  // Ends the relay (its connections drop); the object stays for its url and port.
  void stop();

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string error_, url_, port_, token_;
};

// A JSON POST to 127.0.0.1:`port` over HTTP/1.0; the response body, empty when it fails.
std::string http_post(const std::string& port, const std::string& target, const std::string& body);

// Any method to 127.0.0.1:`port` over HTTP/1.0, with a JSON body when `body` is not empty.
HttpAnswer http_request(const std::string& port, const std::string& method, const std::string& target,
                        const std::string& body = {});
// Any method to an http:// or https:// URL through the product's HTTP client (a server
// certificate is trusted the system's way, SSL_CERT_FILE included), with a JSON body when
// `body` is not empty.
HttpAnswer fetch_url(const std::string& method, const std::string& url, const std::string& body = {});

// A CA of the test's own and a certificate it signed for 127.0.0.1 and localhost, made in
// `folder` by tools/devstack (test_ca): the file to trust and the relay's --cert and --key.
struct TestCa {
  std::string ca, cert, key;
};
std::optional<TestCa> make_test_ca(const std::string& folder);

}  // namespace test_support
