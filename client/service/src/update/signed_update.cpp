#include "update/signed_update.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/hex.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "web/url.h"

namespace update {
namespace {

constexpr std::uint64_t kMinSize = 1048576;
constexpr std::uint64_t kMaxSize = 536870912;

using base::ascii_lower;

base::Result<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return base::Err("cannot parse integer from empty string");
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Err("invalid digit found in string");
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return base::Err("number too large to fit in target type");
  return v;
}

std::vector<std::uint64_t> padded(std::vector<std::uint64_t> v) {
  v.resize(4, 0);
  return v;
}

// The origin pin: https, the update server's host, port 443, no user, a /api/download/ path
// ending in ".exe". Query and fragment do not matter.
base::Status check_origin(std::string_view url, const std::string& host) {
  const base::Status outside = base::Err("signed update URL is outside the pinned HTTPS origin");
  std::string_view text = url.substr(0, url.find('#'));
  auto parsed = web::Url::parse(text);
  auto scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (authority.find('@') != std::string_view::npos) return outside;
  }
  if (!parsed) return base::Err(parsed.error());
  std::string path = parsed->target.substr(0, parsed->target.find('?'));
  if (parsed->scheme != "https" || ascii_lower(parsed->host) != ascii_lower(host) || parsed->port != 443 ||
      path.size() < 14 || !path.starts_with("/api/download/") || !path.ends_with(".exe")) {
    return outside;
  }
  return base::ok();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<Pkey> rsa_public_key(const std::string& n_bytes, const std::string& e_bytes) {
  BIGNUM* n =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes.data()), static_cast<int>(n_bytes.size()), nullptr);
  BIGNUM* e =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes.data()), static_cast<int>(e_bytes.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  if (!key) return base::Err("invalid update-signing key");
  return Pkey(key);
}

base::Status verify_rsa_sha256(EVP_PKEY* key, std::string_view message, const std::string& signature) {
  const base::Status bad = base::Err("signature error: verification error");
  if (static_cast<int>(signature.size()) != EVP_PKEY_get_size(key)) return bad;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok ? base::ok() : bad;
}

}  // namespace

const UpdateTrust& build_update_trust() {
  static const UpdateTrust trust{VELMORA_UPDATE_HOST, VELMORA_UPDATE_KEY_MODULUS, VELMORA_UPDATE_KEY_EXPONENT};
  return trust;
}

base::Result<std::string> decode_base64(std::string_view in) { return base::base64_decode_text(in); }

std::string signed_update_message(const UpdateManifest& m) {
  return m.version + "\n" + m.url + "\n" + std::to_string(m.size) + "\n" + ascii_lower(m.sha256) + "\n";
}

base::Status verify_signed_update(const UpdateManifest& m) { return verify_signed_update(m, build_update_trust()); }

base::Status verify_signed_update(const UpdateManifest& m, const UpdateTrust& trust) {
  if (m.version.empty() || m.version.size() > 64 || m.version.find_first_of("\r\n") != std::string::npos) {
    return base::Err("invalid update version");
  }
  if (m.size < kMinSize || m.size > kMaxSize) return base::Err("signed update size is outside the allowed range");
  if (m.sha256.size() != 64) return base::Err("invalid signed SHA-256");
  for (char c : m.sha256)
    if (base::hex_value(c) < 0) return base::Err("invalid signed SHA-256");
  VR_TRY_STATUS(check_origin(m.url, trust.host));
  std::string message = signed_update_message(m);
  VR_TRY(std::string n, decode_base64(trust.modulus_b64));
  VR_TRY(std::string e, decode_base64(trust.exponent_b64));
  VR_TRY(Pkey key, rsa_public_key(n, e));
  VR_TRY(std::string signature, decode_base64(m.signature));
  return verify_rsa_sha256(key.get(), message, signature);
}

base::Result<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = text.find('.');
    VR_TRY(std::uint64_t v, parse_u64(text.substr(0, dot)));
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() < 2 || parts.size() > 4) return base::Err("update version must contain 2 to 4 numeric components");
  return parts;
}

base::Status check_highest_accepted_version(const std::filesystem::path& folder, std::string_view version) {
  VR_TRY(auto offered, parse_version(version));
  const auto record = folder / "highest.version";
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0 && errno == ENOENT) return base::ok();
  // The downgrade bar counts only when it is ours: planted or shared, it is refused, not skipped.
  auto stored = platform::read_trusted_file(record, ::geteuid(), 4096);
  if (!stored) return base::Err("cannot read the highest accepted version: " + stored.error());
  const std::string& text = *stored;
  if (!platform::valid_utf8(text)) return base::Err("cannot read the highest accepted version: not UTF-8");
  VR_TRY(auto highest, parse_version(base::trim(text)));
  auto a = padded(std::move(offered));
  auto b = padded(std::move(highest));
  for (int i = 0; i < 4; ++i) {
    if (a[i] < b[i]) return base::Err("signed update is older than the highest accepted release");
    if (a[i] > b[i]) return base::ok();
  }
  return base::ok();
}

base::Status store_highest_accepted_version(const std::filesystem::path& folder, std::string_view version) {
  VR_TRY_STATUS(parse_version(version));
  // A rename over the old record: there is never a moment without a bar.
  return platform::write_file_atomic(folder / "highest.version", version, 0600);
}

}  // namespace update
