#include "web/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>

namespace web {

std::shared_ptr<boost::asio::ssl::context> make_client_tls_context() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                   boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                   boost::asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

base::Status prepare_tls_client(SSL* ssl, boost::asio::ssl::verify_mode& mode, const std::string& host) {
  mode = boost::asio::ssl::verify_peer;
  in6_addr a6{};
  in_addr a4{};
  bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (!literal && !SSL_set_tlsext_host_name(ssl, host.c_str())) {
    return base::Err("TLS: cannot set the server name");
  }
  return {};
}

}  // namespace web
