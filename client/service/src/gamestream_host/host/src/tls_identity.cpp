#include "gamestream_host/tls_identity.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/ssl/context.hpp>

#include "base/hex.h"

namespace gamestream_host {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The oldest queued OpenSSL error as text (the queue is emptied), or `what` when none is queued.
base::Err openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Err(std::string(what));
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return base::Err(std::string(what) + ": " + text.data());
}

base::Status fill_certificate(X509* cert, EVP_PKEY* key) {
  if (X509_set_version(cert, X509_VERSION_3) != 1) return openssl_error("certificate version");
  // A random positive 127-bit serial.
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return openssl_error("certificate serial");
  serial[0] &= 0x7f;
  serial[0] |= 0x40;  // never shorter than 16 bytes, never negative
  Bignum bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return openssl_error("certificate serial");
  // The _X509 form writes UTCTime before 2050 and GeneralizedTime after, as certificates must.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") != 1) {
    return openssl_error("certificate validity");
  }
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn(kCertificateCommonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return openssl_error("certificate name");
  }
  if (X509_set_pubkey(cert, key) != 1) return openssl_error("certificate key");
  const std::string san = "DNS:" + std::string(kCertificateDnsName);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return openssl_error("certificate name");
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return openssl_error("certificate signature");
  return {};
}

}  // namespace

std::string der_sha256_hex(std::string_view der) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return base::hex_lower(std::span<const std::uint8_t>(digest.data(), len));
}

base::Result<std::shared_ptr<const TlsIdentity>> make_tls_identity() {
  ERR_clear_error();
  // The key is never written out; freeing it wipes it.
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return openssl_error("key generation");
  Cert cert(X509_new());
  if (!cert) return openssl_error("certificate");
  VR_TRY_STATUS(fill_certificate(cert.get(), key.get()));

  unsigned char* der = nullptr;
  const int der_len = i2d_X509(cert.get(), &der);
  if (der_len <= 0) return openssl_error("certificate encoding");
  auto identity = std::make_shared<TlsIdentity>();
  identity->certificate_sha256 = der_sha256_hex(std::string_view(reinterpret_cast<const char*>(der), der_len));
  OPENSSL_free(der);

  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return openssl_error("TLS versions");
  }
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    return openssl_error("TLS server configuration");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  // One exchange per connection: a resumed session would save nothing.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 0);
  identity->server_config = std::move(ctx);
  return std::shared_ptr<const TlsIdentity>(std::move(identity));
}

}  // namespace gamestream_host
