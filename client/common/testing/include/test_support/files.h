#pragma once
// Small file reads for assertions, and the root check for tests that hand files to other owners.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

inline bool is_root() { return ::geteuid() == 0; }

}  // namespace test_support
