#pragma once
// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end of the scope.

#include <filesystem>
#include <string_view>

namespace test_support {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace test_support
