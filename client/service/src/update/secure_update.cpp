#include "update/secure_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/unique_fd.h"
#include "logging/log.h"
#include "messages/documents.h"
#include "platform/command_runner.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "update/relaunch.h"
#include "update/update_request.h"
#include "web/http_client.h"

namespace update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLogTarget = "velmora_host";
constexpr std::size_t kManifestLimit = 65536;
// The ar archive header every Debian package starts with.
constexpr std::string_view kPackageMagic = "!<arch>\n";
constexpr std::uint64_t kMinPackage = 1024;
constexpr const char* kManifestPath = "/api/download/windows.manifest.json";
constexpr const char* kUpdateUnit = "--unit=velmora-remote-update";

web::Request update_request(std::string url) {
  web::Request r;
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(180);
  r.connect_timeout = std::chrono::seconds(15);
  r.max_redirects = 3;
  return r;
}

base::Status http_status_check(const web::Response& r) {
  if (r.status >= 400 && r.status <= 599) return base::Err("HTTP " + web::status_text(r.status));
  return base::ok();
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

using base::ascii_lower;

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::last_os_error("write update package");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::ok();
}

bool plain_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }

}  // namespace

SecureUpdatePaths secure_update_paths(const fs::path& product, const fs::path& requests) {
  fs::path data = product.parent_path();
  if (data.empty()) data = "/var/lib";
  SecureUpdatePaths p;
  p.folder = data / "VelmoraRemoteSecureUpdate";
  p.installer = p.folder / "VelmoraRemote_Update.deb";
  p.partial = p.folder / "VelmoraRemote_Update.deb.part";
  p.failed = requests / "update.failed";
  p.relaunch = product / "app.relaunch";
  return p;
}

base::Status prepare_secure_update_folder(const fs::path& folder) {
  const std::string path = folder.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!plain_directory(st)) return base::Err("secure update path is not a plain directory");
    if (st.st_uid != ::geteuid()) {
      // Someone else's folder may hold anything of theirs: start afresh rather than adopt it.
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) return base::Err(ec.message());
      if (::mkdir(path.c_str(), 0700) != 0) return base::last_os_error("mkdir " + path);
    }
  } else if (::mkdir(path.c_str(), 0700) != 0) {
    return base::last_os_error("mkdir " + path);
  }

  base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOTDIR || errno == ELOOP) return base::Err("secure update directory changed during ACL setup");
    return base::last_os_error("open " + path);
  }
  if (::fchown(dir.get(), ::geteuid(), ::getegid()) != 0) return base::last_os_error("fchown " + path);
  if (::fchmod(dir.get(), 0700) != 0) return base::last_os_error("fchmod " + path);
  struct stat held {
  }, now{};
  if (::fstat(dir.get(), &held) != 0) return base::last_os_error("fstat " + path);
  if (::lstat(path.c_str(), &now) != 0) return base::last_os_error("lstat " + path);
  // The name must still lead to the folder we secured.
  if (!plain_directory(now) || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
    return base::Err("secure update directory changed during ACL setup");
  return base::ok();
}

boost::asio::awaitable<base::Status> download_signed_update(const fs::path& folder, const fs::path& partial,
                                                            const UpdateTrust& trust) {
  // The manifest, bounded before and while its body is read.
  std::string manifest_body;
  const base::Status too_big = base::Err("update manifest exceeds the response limit");
  auto manifest = co_await web::fetch_streaming(
      update_request("https://" + trust.host + kManifestPath),
      [&](const web::Response& r) -> base::Status {
        VR_TRY_STATUS(http_status_check(r));
        if (r.content_length && *r.content_length > kManifestLimit) return too_big;
        return base::ok();
      },
      [&](std::string_view chunk) -> base::Status {
        if (manifest_body.size() + chunk.size() > kManifestLimit) return too_big;
        manifest_body.append(chunk);
        return base::ok();
      });
  if (!manifest) co_return base::Err(manifest.error());
  auto decoded = messages::decode_update_manifest(manifest_body);
  if (!decoded) co_return base::Err(decoded.error().display());
  const UpdateManifest offer = std::move(decoded).value();
  if (auto st = verify_signed_update(offer, trust); !st) co_return st;
  if (auto st = check_highest_accepted_version(folder, offer.version); !st) co_return st;

  // The package: streamed to disk, hashed on the way, never more than the signed size.
  const std::string part = partial.string();
  base::UniqueFd file;
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) co_return base::Err("SHA-256 unavailable");
  std::uint64_t total = 0;
  std::string head;
  auto package = co_await web::fetch_streaming(
      // A fragment never goes on the wire; it is no part of the request.
      update_request(offer.url.substr(0, offer.url.find('#'))),
      [&](const web::Response& r) -> base::Status {
        VR_TRY_STATUS(http_status_check(r));
        if (r.content_length && *r.content_length != offer.size)
          return base::Err("update Content-Length does not match signed manifest");
        file.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return base::last_os_error("create " + part);
        return base::ok();
      },
      [&](std::string_view chunk) -> base::Status {
        if (total + chunk.size() < total) return base::Err("downloaded update size overflow");
        total += chunk.size();
        if (total > offer.size) return base::Err("downloaded update exceeds signed size");
        if (head.size() < kPackageMagic.size()) head.append(chunk.substr(0, kPackageMagic.size() - head.size()));
        EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
        return write_all(file.get(), chunk);
      });
  if (!package) co_return base::Err(package.error());
  if (!file) co_return base::Err("update response had no body");
  if (::fsync(file.get()) != 0) co_return base::last_os_error("fsync " + part);
  if (file.close() != 0) co_return base::last_os_error("close " + part);

  if (total != offer.size) co_return base::Err("downloaded update size does not match signed manifest");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  if (base::hex_lower(std::span<const std::uint8_t>(md, md_len)) != ascii_lower(offer.sha256))
    co_return base::Err("downloaded update SHA-256 does not match signed manifest");
  if (total < kMinPackage || head != kPackageMagic) co_return base::Err("downloaded update is not a Debian package");
  co_return store_highest_accepted_version(folder, offer.version);
}

namespace {

// Runs the download on a run time of this thread's own, which lives for this update only.
base::Status download_on_private_runtime(const SecureUpdatePaths& paths, const UpdateTrust& trust) {
  boost::asio::io_context io(1);
  std::optional<base::Status> result;
  boost::asio::co_spawn(io, download_signed_update(paths.folder, paths.partial, trust),
                        [&](std::exception_ptr e, base::Status st) {
                          if (e)
                            result = base::Status(base::Err("update download failed unexpectedly"));
                          else
                            result = std::move(st);
                        });
  io.run();
  if (!result) return base::Err("update download did not finish");
  return std::move(*result);
}

// The console session user's clients, found by program name and real uid; none without a
// session user.
std::vector<platform::ProcessInfo> running_clients(const SecureUpdateDeps& deps) {
  std::optional<uid_t> uid = deps.session_uid ? deps.session_uid() : std::nullopt;
  if (!uid || !deps.processes) return {};
  return deps.processes->find(kClientProgram, *uid);
}

// Ends each client with what it started: its children first, then the client itself. Each is
// held by a pidfd and checked again before it is signalled.
void close_clients(platform::Processes& processes, const std::vector<platform::ProcessInfo>& clients) {
  for (const auto& client : clients) {
    for (const auto& child : processes.children_of(client)) {
      if (auto st = processes.kill(child); !st)
        VLOG_WARN(kLogTarget, "Could not end PID {} of the viewer app: {}", child.pid, st.error());
    }
    if (auto st = processes.kill(client); !st)
      VLOG_WARN(kLogTarget, "Could not close viewer app PID {}: {}", client.pid, st.error());
  }
}

// The package is installed in a transient unit of its own: installing it restarts this
// service, which would end anything still in the service's own group.
base::Status start_installer(platform::CommandRunner& runner, const fs::path& installer) {
  auto r = runner.run({"/usr/bin/systemd-run", kUpdateUnit, "--collect", "--quiet", "--", "/usr/bin/dpkg",
                       "--force-confdef", "--force-confold", "-i", installer.string()});
  if (!r) return base::Err(r.error());
  if (!r->success()) {
    std::string err = r->stderr_text;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return base::Err(fmt::format("systemd-run failed with exit code {}: {}",
                                 r->exit_code ? std::to_string(*r->exit_code) : "signal", err));
  }
  return base::ok();
}

base::Status install(const SecureUpdatePaths& paths, const SecureUpdateDeps& deps) {
  VR_TRY_STATUS(prepare_secure_update_folder(paths.folder));
  std::error_code ec;
  fs::remove(paths.partial, ec);
  VR_TRY_STATUS(download_on_private_runtime(paths, *deps.trust));
  fs::remove(paths.installer, ec);
  fs::rename(paths.partial, paths.installer, ec);
  if (ec) return base::Err("rename " + paths.partial.string() + ": " + ec.message());

  auto clients = running_clients(deps);
  if (!clients.empty()) {
    (void)platform::write_file_atomic(paths.relaunch, "1", 0644);
    close_clients(*deps.processes, clients);
    VLOG_INFO(kLogTarget, "Viewer app closed for update; will relaunch after install");
  }
  VR_TRY_STATUS(start_installer(*deps.runner, paths.installer));
  VLOG_INFO(kLogTarget, "SYSTEM update installer started");
  return base::ok();
}

}  // namespace

void run_secure_update(const fs::path& product, const fs::path& requests, const SecureUpdateDeps& deps) {
  const auto paths = secure_update_paths(product, requests);
  if (auto st = install(paths, deps); !st) {
    std::error_code ec;
    fs::remove(paths.partial, ec);
    VLOG_ERROR(kLogTarget, "SYSTEM update failed: {}", st.error());
    (void)platform::write_file_atomic(paths.failed, "secure update failed: " + st.error(), 0644);
    deps.sleep(std::chrono::milliseconds(750));
    (void)deps.relaunch_viewer();
  }
  UPDATE_IN_PROGRESS.exchange(false);
}

}  // namespace update
