#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/byte_order.h"

TEST(ByteOrder, BothOrdersOfEveryWidthAndSign) {
  std::array<std::uint8_t, 8> b{};
  base::store_le<std::uint32_t>(b.data(), 0x56454C4D);
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{0x4D, 0x4C, 0x45, 0x56, 0, 0, 0, 0}));
  EXPECT_EQ(base::load_le<std::uint32_t>(b.data()), 0x56454C4Du);
  base::store_be<std::uint16_t>(b.data(), 0xBEDE);
  EXPECT_EQ(b[0], 0xBE);
  EXPECT_EQ(b[1], 0xDE);
  EXPECT_EQ(base::load_be<std::uint16_t>(b.data()), 0xBEDE);
  EXPECT_EQ(base::load_le<std::uint16_t>(b.data()), 0xDEBE);

  base::store_be<std::uint64_t>(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(base::load_be<std::uint64_t>(b.data()), 0x0102030405060708ull);
  EXPECT_EQ(base::load_le<std::uint64_t>(b.data()), 0x0807060504030201ull);
  EXPECT_EQ(base::load_be<std::uint32_t>(b.data() + 4), 0x05060708u);

  // Signed values travel as their two's-complement bytes.
  base::store_le<std::int32_t>(b.data(), -2);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[3], 0xFF);
  EXPECT_EQ(base::load_le<std::int32_t>(b.data()), -2);
  base::store_be<std::int16_t>(b.data(), -32768);
  EXPECT_EQ(base::load_be<std::int16_t>(b.data()), -32768);
  EXPECT_EQ(base::load_be<std::uint8_t>(b.data()), 0x80);
}
