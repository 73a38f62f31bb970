#pragma once
// The host's ephemeral TLS identity: a P-256 key that lives only in memory, a self-signed
// certificate for "velmora-gamestream.local", and the server configuration built from both.
// Clients pin the certificate's SHA-256 instead of checking a chain.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "gamestream_api/current_host.h"

namespace gamestream_host {

inline constexpr std::string_view kCertificateDnsName = "velmora-gamestream.local";
inline constexpr std::string_view kCertificateCommonName = "Velmora Remote GameStream Host";

// A fresh key and certificate each call; the error carries OpenSSL's text.
base::Result<std::shared_ptr<const TlsIdentity>> make_tls_identity();

// SHA-256 of DER bytes as 64 lower-case hexadecimal digits.
std::string der_sha256_hex(std::string_view der);

}  // namespace gamestream_host
