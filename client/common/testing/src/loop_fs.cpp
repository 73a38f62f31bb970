#include "test_support/loop_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support/command.h"

namespace test_support {
namespace {

// The command's output when its status is 0, else nothing.
std::optional<std::string> run(const std::string& cmd) {
  auto out = command_output(cmd + " 2>&1; echo \"rc=$?\"");
  auto at = out.rfind("rc=");
  if (at == std::string::npos || out.compare(at, 5, "rc=0\n") != 0) return std::nullopt;
  return out.substr(0, at);
}

}  // namespace

LoopFileSystem::LoopFileSystem(Options o) {
  if (::geteuid() != 0) {
    error_ = "needs root to mount a file system";
    return;
  }
  backing_ = dir_.path / "backing";
  mount_ = dir_.path / "mnt";
  std::filesystem::create_directories(backing_);
  std::filesystem::create_directories(mount_);
  ::chmod(dir_.path.c_str(), 0755);  // reachable by the users the tests act as
  if (o.backing_mib) {
    if (!run("mount -t tmpfs -o size=" + std::to_string(*o.backing_mib) + "m tmpfs '" + backing_.string() + "'")) {
      error_ = "cannot mount a tmpfs";
      return;
    }
    backing_mounted_ = true;
  }
  const std::string image = (backing_ / "image").string();
  // No journal and no eager table zeroing: a backing store smaller than the image holds all
  // the metadata mkfs writes.
  if (!run("truncate -s " + std::to_string(o.size_mib) + "M '" + image + "'") ||
      !run("mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=1,nodiscard -m " + std::to_string(o.reserved_percent) +
           " '" + image + "'")) {
    error_ = "mkfs.ext4 failed";
    return;
  }
  if (!run("mount -o loop,noinit_itable,errors=continue '" + image + "' '" + mount_.string() + "'")) {
    error_ = "the kernel refused a loop mount";
    return;
  }
  mounted_ = true;
  ::chmod(mount_.c_str(), 01777);
}

LoopFileSystem::~LoopFileSystem() {
  if (mounted_) (void)run("umount '" + mount_.string() + "'");
  if (backing_mounted_) (void)run("umount '" + backing_.string() + "'");
}

}  // namespace test_support
