#pragma once
// A small ext4 file system on a loop device, mounted for a test's scope (needs root and a loop
// device). Its root folder is open to everyone (mode 1777), like /tmp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support/temp_dir.h"

namespace test_support {

class LoopFileSystem {
 public:
  struct Options {
    std::size_t size_mib = 16;
    // The blocks kept for root (mkfs.ext4 -m).
    int reserved_percent = 5;
    // When set, the image lives on a tmpfs this small: writes fit in the page cache, but
    // writing them back fails, so fsync reports an error.
    std::optional<std::size_t> backing_mib;
  };
  explicit LoopFileSystem(Options options);
  ~LoopFileSystem();
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  // Empty when mounted; else why not (a test skips with it).
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return mount_; }

 private:
  TempDir dir_{"velmora-loopfs"};
  std::filesystem::path backing_, mount_;
  bool backing_mounted_ = false, mounted_ = false;
  std::string error_;
};

}  // namespace test_support
