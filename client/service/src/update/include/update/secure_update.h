#pragma once
// The update thread: prepares the root-only update folder, downloads and verifies the signed
// package, closes the client and starts the installation; every outcome goes to the log and to
// the client's answer files.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "update/signed_update.h"

namespace platform {
class CommandRunner;
class Processes;
}  // namespace platform

namespace update {

struct SecureUpdatePaths {
  std::filesystem::path folder;     // <ProgramData>/VelmoraRemoteSecureUpdate
  std::filesystem::path installer;  // the verified package
  std::filesystem::path partial;    // the download in progress
  std::filesystem::path failed;     // update.failed in the requests folder
  std::filesystem::path relaunch;   // app.relaunch in the product folder
};
SecureUpdatePaths secure_update_paths(const std::filesystem::path& product, const std::filesystem::path& requests);

// Creates the folder when missing and makes it ours alone (owner root, mode 0700); one that
// another account owns is replaced. A file, link or other non-folder in its place is refused.
base::Status prepare_secure_update_folder(const std::filesystem::path& folder);

// Fetches the manifest, checks the offer and streams the package into `partial` (which must
// not exist), checking its size, digest and package magic; raises `highest.version` last.
boost::asio::awaitable<base::Status> download_signed_update(const std::filesystem::path& folder,
                                                            const std::filesystem::path& partial,
                                                            const UpdateTrust& trust);

struct SecureUpdateDeps {
  platform::CommandRunner* runner = nullptr;
  const UpdateTrust* trust = nullptr;
  std::function<bool()> relaunch_viewer;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The running clients are looked for among the console session user's processes only.
  platform::Processes* processes = nullptr;
  std::function<std::optional<uid_t>()> session_uid;
};

// The body of the update thread. Clears UPDATE_IN_PROGRESS when it ends, whatever happened.
void run_secure_update(const std::filesystem::path& product, const std::filesystem::path& requests,
                       const SecureUpdateDeps& deps);

}  // namespace update
