#pragma once
// A signing key pair of the tests' own, made and used through the openssl tool.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support.h"
#include "update/signed_update.h"

namespace update_testing {

inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

struct Keys {
  test_support::TempDir tmp;
  std::string key = (tmp.path / "k.pem").string();
  std::string modulus;
  Keys() {
    sh("openssl genrsa -out " + key + " 3072 2>/dev/null");
    modulus = sh("openssl rsa -in " + key + " -noout -modulus | cut -d= -f2 | xxd -r -p | base64 -w0");
  }
  update::UpdateTrust trust(const std::string& host) const { return {host, modulus, "AQAB"}; }
  std::string sign(const std::string& message) const {
    auto msg = tmp.path / "m";
    std::ofstream(msg, std::ios::binary) << message;
    return sh("openssl dgst -sha256 -sign " + key + " " + msg.string() + " | base64 -w0");
  }
};

inline Keys& keys() {
  static Keys k;
  return k;
}

}  // namespace update_testing
