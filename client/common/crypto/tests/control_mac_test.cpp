// The control MAC key and tag against values Python's hashlib and hmac give for the same
// inputs, and what verifies: the exact tag only, never a datagram of 20 bytes or fewer.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/hex.h"
#include "crypto/control_mac.h"

namespace {

std::array<std::uint8_t, 16> bytes_from(std::uint8_t first) {
  std::array<std::uint8_t, 16> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

TEST(ControlMac, KeyAndTagMatchAnIndependentComputation) {
  auto key = crypto::control_mac_key(bytes_from(0), bytes_from(16));
  EXPECT_EQ(base::hex_lower(key.bytes()), "79c9f45922be2b3103136fafbbb30a4b22d6d062c876a7add6ba487fd95b35d1");
  const std::vector<std::uint8_t> hello = {0, 0xE8, 0x03, 0, 0};  // ControlHello, sequence 1000
  EXPECT_EQ(base::hex_lower(crypto::control_tag(hello, key)), "2aef2637acdfc3399813a4d7f75817b1");
}

TEST(ControlMac, OnlyTheExactTagOfAtLeastAFiveByteBodyVerifies) {
  auto key = crypto::control_mac_key(bytes_from(0), bytes_from(16));
  std::vector<std::uint8_t> datagram = {4, 1, 0, 0, 0};
  auto tag = crypto::control_tag(datagram, key);
  datagram.insert(datagram.end(), tag.begin(), tag.end());
  ASSERT_EQ(datagram.size(), 21u);
  EXPECT_TRUE(crypto::verify_control_datagram(datagram, key));

  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{20}}) {
    auto bad = datagram;
    bad[at] ^= 1;
    EXPECT_FALSE(crypto::verify_control_datagram(bad, key)) << "byte " << at;
  }
  auto other = crypto::control_mac_key(bytes_from(0), bytes_from(17));
  EXPECT_FALSE(crypto::verify_control_datagram(datagram, other));

  // A 4-byte body with its own correct tag is still too short.
  std::vector<std::uint8_t> short_one = {4, 1, 0, 0};
  auto t4 = crypto::control_tag(short_one, key);
  short_one.insert(short_one.end(), t4.begin(), t4.end());
  EXPECT_FALSE(crypto::verify_control_datagram(short_one, key));
  EXPECT_FALSE(crypto::verify_control_datagram({}, key));

  // The client's answers: a type alone (17 bytes) verifies, a bare tag (16) does not.
  EXPECT_TRUE(crypto::verify_control_datagram(short_one, key, 1));
  std::vector<std::uint8_t> type_only = {16};
  auto t1 = crypto::control_tag(type_only, key);
  type_only.insert(type_only.end(), t1.begin(), t1.end());
  EXPECT_TRUE(crypto::verify_control_datagram(type_only, key, 1));
  EXPECT_FALSE(crypto::verify_control_datagram(type_only, key));
  const auto t0 = crypto::control_tag({}, key);
  EXPECT_FALSE(crypto::verify_control_datagram(std::vector<std::uint8_t>(t0.begin(), t0.end()), key, 1));
}

}  // namespace
