#pragma once
// A product folder under a temporary ProgramData, with the log lines of the module captured.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logging/setup.h"
#include "test_support/asio.h"
#include "test_support.h"

namespace token_test {

struct ProductFolder : ::testing::Test {
  test_support::TempDir tmp;
  test_support::ScopedEnv pd{"ProgramData", tmp.path.string()};
  std::filesystem::path product = tmp.path / "VelmoraRemote";
  logging::ScopedCapture cap{"trace"};

  void SetUp() override { std::filesystem::create_directories(product); }
  void put(const std::string& name, const std::string& text, mode_t mode = 0600) {
    auto p = product / name;
    std::filesystem::remove(p);
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  std::vector<std::string> lines() { return cap.short_lines(); }
};

// Plants a file another principal could have written: owned by nobody when we are root, else
// writable by everyone (the other refusal reason).
inline void make_foreign(const std::filesystem::path& p) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  }
}

using test_support::run;

}  // namespace token_test
