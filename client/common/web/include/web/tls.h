#pragma once
// TLS for outgoing connections: the system's trusted roots (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR) and a host-name check of the server certificate.

#include <boost/asio/ssl.hpp>

#include <memory>
#include <string>

#include "base/result.h"

namespace web {

// A fresh client context: peer verification on, TLS 1.2 or newer.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context();

// Sets SNI (for names, not for address literals) and the certificate's host-name check.
base::Status prepare_tls_client(SSL* ssl, boost::asio::ssl::verify_mode& mode, const std::string& host);

template <class SslStream>
base::Status configure_tls_stream(SslStream& stream, const std::string& host) {
  boost::asio::ssl::verify_mode mode = boost::asio::ssl::verify_peer;
  VR_TRY_STATUS(prepare_tls_client(stream.native_handle(), mode, host));
  stream.set_verify_mode(mode);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace web
