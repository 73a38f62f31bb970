// Reed-Solomon parity rows of the wire, encoding and reconstruction of any k of n shards, and
// the argument checks of both.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <vector>

#include "crypto/fec.h"

namespace {

// The data and parity shard pointers of a block laid out shard after shard.
struct Shards {
  std::vector<const std::uint8_t*> data;
  std::vector<std::uint8_t*> parity;
  Shards(std::vector<std::uint8_t>& block, std::size_t k, std::size_t m, std::size_t size) {
    for (std::size_t i = 0; i < k; ++i) data.push_back(&block[i * size]);
    for (std::size_t i = 0; i < m; ++i) parity.push_back(&block[(k + i) * size]);
  }
};

}  // namespace

TEST(Fec, ParityRowsOfTheWire) {
  struct Case {
    std::size_t k, m;
    std::vector<std::uint8_t> parity_rows;
  } cases[] = {
      {2, 2, {3, 2, 2, 3}},
      {3, 2, {1, 1, 1, 15, 8, 6}},
      {4, 2, {27, 28, 18, 20, 28, 27, 20, 18}},
      {1, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto e = crypto::fec::encoding_matrix(c.k, c.k + c.m);
    for (std::size_t r = 0; r < c.k; ++r)
      for (std::size_t col = 0; col < c.k; ++col) EXPECT_EQ(e[r * c.k + col], r == col ? 1 : 0);
    std::vector<std::uint8_t> rows(e.begin() + c.k * c.k, e.end());
    EXPECT_EQ(rows, c.parity_rows) << c.k << "+" << c.m;
  }
}

// Wide shapes too: every parity row r, applied to the Vandermonde columns of the data rows,
// gives row r of the Vandermonde matrix (E = V inv(V_top)), and a kept encoder's parity is that
// matrix times the data, byte for byte: on shard sizes below, at and between the vector steps
// (the last step overlapping), the wire's 1168, and parity counts of every remainder of the rows
// done at once.
TEST(Fec, WideParityRowsAndTheEncoderAgreeWithTheMatrix) {
  using crypto::fec::mul;
  std::mt19937 rng(5);
  const std::pair<std::size_t, std::size_t> shapes[] = {{213, 43}, {172, 35}, {255, 1}, {1, 255}, {128, 128},
                                                        {86, 18},  {9, 2},    {5, 4},   {3, 5},   {86, 18}};
  const std::size_t sizes[] = {40, 1168, 31, 64, 97, 1168, 32, 200, 33, 40};
  std::unique_ptr<crypto::fec::Encoder> enc;
  for (std::size_t shape = 0; shape < std::size(shapes); ++shape) {
    const auto [k, m] = shapes[shape];
    const auto e = crypto::fec::encoding_matrix(k, k + m);
    ASSERT_EQ(e.size(), (k + m) * k);
    std::vector<std::uint8_t> column(k);  // c^j of each data row c
    for (std::size_t r = k; r < k + m; ++r) {
      std::uint8_t want = 1;  // r^j
      for (std::size_t c = 0; c < k; ++c) column[c] = 1;
      for (std::size_t j = 0; j < k; ++j) {
        std::uint8_t got = 0;
        for (std::size_t c = 0; c < k; ++c) got ^= mul(e[r * k + c], column[c]);
        ASSERT_EQ(got, want) << k << "+" << m << " row " << r << " power " << j;
        for (std::size_t c = 0; c < k; ++c) column[c] = mul(column[c], static_cast<std::uint8_t>(c));
        want = mul(want, static_cast<std::uint8_t>(r));
      }
    }

    const std::size_t size = sizes[shape];
    std::vector<std::uint8_t> block((k + m) * size);
    for (std::size_t i = 0; i < k * size; ++i) block[i] = static_cast<std::uint8_t>(rng());
    Shards sh(block, k, m, size);
    // One encoder takes each shape in turn, in the storage of the one before.
    if (enc) {
      ASSERT_TRUE(enc->prepare(k, m));
    } else {
      enc = crypto::fec::Encoder::create(k, m);
    }
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->data_shards(), k);
    ASSERT_EQ(enc->encode(size, sh.data.data(), sh.parity.data()), 0);
    for (std::size_t q = 0; q < m; ++q)
      for (std::size_t b = 0; b < size; ++b) {
        std::uint8_t want = 0;
        for (std::size_t c = 0; c < k; ++c) want ^= mul(e[(k + q) * k + c], sh.data[c][b]);
        ASSERT_EQ(sh.parity[q][b], want) << k << "+" << m << " parity " << q << " byte " << b;
      }
  }
  EXPECT_FALSE(enc->prepare(255, 2));
  EXPECT_EQ(enc->data_shards(), 86u);  // the shape it had
}

TEST(Fec, TwoPlusTwoExampleRebuildsFromParityOnly) {
  std::vector<std::uint8_t> block = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0};
  const std::uint8_t* data[] = {&block[0], &block[2]};
  std::uint8_t* parity[] = {&block[4], &block[6]};
  crypto::fec::encode(2, 2, 2, data, parity);
  EXPECT_EQ(block, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x0E, 0x07, 0x08}));
  std::uint8_t present[] = {0, 0, 1, 1};
  std::fill(block.begin(), block.begin() + 4, 0xAA);  // whatever stood there is ignored
  ASSERT_EQ(crypto::fec::reconstruct(2, 2, 2, block.data(), present), 0);
  EXPECT_EQ(block, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x0E, 0x07, 0x08}));
}

TEST(Fec, AnyKOfNRebuildsTheDataAndLeavesMissingParity) {
  std::mt19937 rng(7);
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {3, 2}, {10, 4}, {20, 20}, {64, 16}, {200, 55}};
  for (auto [k, m] : shapes) {
    for (int round = 0; round < 5; ++round) {
      const std::size_t size = 1 + rng() % 300, n = k + m;
      std::vector<std::uint8_t> block(n * size);
      for (std::size_t i = 0; i < k * size; ++i) block[i] = static_cast<std::uint8_t>(rng());
      Shards sh(block, k, m, size);
      crypto::fec::encode(size, k, m, sh.data.data(), sh.parity.data());
      const auto original = block;
      // Lose up to m shards at random; their bytes are zeroed as the client does.
      std::vector<std::uint8_t> present(n, 1);
      std::vector<std::size_t> idx(n);
      std::iota(idx.begin(), idx.end(), 0);
      std::shuffle(idx.begin(), idx.end(), rng);
      std::size_t lose = 1 + rng() % m;
      for (std::size_t i = 0; i < lose; ++i) {
        present[idx[i]] = 0;
        std::fill_n(&block[idx[i] * size], size, 0);
      }
      ASSERT_EQ(crypto::fec::reconstruct(size, k, m, block.data(), present.data()), 0);
      for (std::size_t s = 0; s < n; ++s) {
        const bool data_or_kept = s < k || present[s];
        for (std::size_t b = 0; b < size; ++b)
          ASSERT_EQ(block[s * size + b], data_or_kept ? original[s * size + b] : 0)
              << k << "+" << m << " shard " << s;
      }
    }
  }
}

// Blocks of 256 shards use row 255, the last distinct element: the host sends 255+1 and 213+43.
// A kept encoder gives what the one-shot encode gives, and any k of the n shards rebuild the data.
TEST(Fec, KeptEncoderAndFullWidthBlocks) {
  std::mt19937 rng(11);
  const std::pair<std::size_t, std::size_t> shapes[] = {{255, 1}, {213, 43}, {128, 128}, {1, 255}, {86, 18}};
  for (auto [k, m] : shapes) {
    const std::size_t size = 1168, n = k + m;
    auto enc = crypto::fec::Encoder::create(k, m);
    ASSERT_TRUE(enc) << k << "+" << m;
    std::vector<std::uint8_t> block(n * size);
    for (std::size_t i = 0; i < k * size; ++i) block[i] = static_cast<std::uint8_t>(rng());
    Shards sh(block, k, m, size);
    ASSERT_EQ(enc->encode(size, sh.data.data(), sh.parity.data()), 0);
    auto kept = block;
    ASSERT_EQ(crypto::fec::encode(size, k, m, sh.data.data(), sh.parity.data()), 0);
    ASSERT_EQ(block, kept) << k << "+" << m;
    // Lose m shards, always including the last one (row 255 when n is 256).
    std::vector<std::uint8_t> present(n, 1);
    std::vector<std::size_t> idx(n - 1);
    std::iota(idx.begin(), idx.end(), 0);
    std::shuffle(idx.begin(), idx.end(), rng);
    present[n - 1] = 0;
    for (std::size_t i = 0; i + 1 < m; ++i) present[idx[i]] = 0;
    // Keep row 255 as an input where it can be: drop the first data shard in its place.
    if (n == 256 && k > 1) {
      present[n - 1] = 1;
      present[0] = 0;
    }
    for (std::size_t s = 0; s < n; ++s)
      if (!present[s]) std::fill_n(&block[s * size], size, 0);
    ASSERT_EQ(crypto::fec::reconstruct(size, k, m, block.data(), present.data()), 0);
    for (std::size_t s = 0; s < k; ++s)
      ASSERT_TRUE(std::equal(&block[s * size], &block[(s + 1) * size], &kept[s * size])) << k << "+" << m << " shard " << s;
  }
  EXPECT_FALSE(crypto::fec::Encoder::create(255, 2));
  EXPECT_FALSE(crypto::fec::Encoder::create(0, 2));
  EXPECT_FALSE(crypto::fec::Encoder::create(2, 0));
}

TEST(Fec, ArgumentFaultsAndTheFieldLimit) {
  std::vector<std::uint8_t> block(256 * 4, 0), present(256, 1);
  present[0] = 0;
  std::vector<std::uint8_t> wide(258 * 4, 0), wide_present(258, 1);
  EXPECT_EQ(crypto::fec::reconstruct(4, 254, 1, block.data(), present.data()), 0);  // 255 in all
  EXPECT_EQ(crypto::fec::reconstruct(4, 255, 1, block.data(), present.data()), 0);  // 256: rows 0..255
  EXPECT_EQ(crypto::fec::reconstruct(4, 1, 255, block.data(), present.data()), 0);
  EXPECT_EQ(crypto::fec::reconstruct(4, 255, 2, wide.data(), wide_present.data()), -1);
  EXPECT_EQ(crypto::fec::reconstruct(4, 2, 255, wide.data(), wide_present.data()), -1);
  EXPECT_EQ(crypto::fec::reconstruct(4, SIZE_MAX, 2, block.data(), present.data()), -1);  // no wrap-around
  EXPECT_EQ(crypto::fec::reconstruct(0, 2, 2, block.data(), present.data()), -1);
  EXPECT_EQ(crypto::fec::reconstruct(4, 0, 2, block.data(), present.data()), -1);
  EXPECT_EQ(crypto::fec::reconstruct(4, 2, 0, block.data(), present.data()), -1);
  EXPECT_EQ(crypto::fec::reconstruct(4, 2, 2, nullptr, present.data()), -1);
  EXPECT_EQ(crypto::fec::reconstruct(4, 2, 2, block.data(), nullptr), -1);
  std::uint8_t too_few[] = {0, 1, 0, 0};
  block.assign(16, 0x5A);
  EXPECT_EQ(crypto::fec::reconstruct(4, 2, 2, block.data(), too_few), -1);
  EXPECT_EQ(block, std::vector<std::uint8_t>(16, 0x5A));
}

TEST(Fec, EncodeRefusesWhatReconstructRefuses) {
  std::vector<std::uint8_t> block(8, 0x5A);
  const std::uint8_t* data[] = {&block[0], &block[2]};
  std::uint8_t* parity[] = {&block[4], &block[6]};
  std::uint8_t* null_parity[] = {&block[4], nullptr};
  EXPECT_EQ(crypto::fec::encode(0, 2, 2, data, parity), -1);
  EXPECT_EQ(crypto::fec::encode(2, 0, 2, data, parity), -1);
  EXPECT_EQ(crypto::fec::encode(2, 2, 0, data, parity), -1);
  EXPECT_EQ(crypto::fec::encode(2, 200, 57, data, parity), -1);      // 257 shards
  EXPECT_EQ(crypto::fec::encode(2, SIZE_MAX, 2, data, parity), -1);  // no wrap-around
  EXPECT_EQ(crypto::fec::encode(2, 2, 2, nullptr, parity), -1);
  EXPECT_EQ(crypto::fec::encode(2, 2, 2, data, null_parity), -1);
  EXPECT_EQ(block, std::vector<std::uint8_t>(8, 0x5A));
  EXPECT_EQ(crypto::fec::encode(2, 2, 2, data, parity), 0);
}

// A thread keeps the inverses of its last loss patterns: the same losses again, the same lost
// data with other parity rows, more patterns than it keeps and two shapes taking turns all
// rebuild the data, with garbage (not zeros) in the lost slots.
TEST(Fec, KeptLossPatternsRebuildWhateverComesNext) {
  std::mt19937 rng(23);
  struct Block {
    std::size_t k, m, size;
    std::vector<std::uint8_t> full;
  };
  std::vector<Block> blocks;
  for (auto [k, m] : {std::pair<std::size_t, std::size_t>{213, 43}, {36, 8}}) {
    Block b{k, m, 64, std::vector<std::uint8_t>((k + m) * 64)};
    for (std::size_t i = 0; i < k * b.size; ++i) b.full[i] = static_cast<std::uint8_t>(rng());
    Shards sh(b.full, k, m, b.size);
    ASSERT_EQ(crypto::fec::encode(b.size, k, m, sh.data.data(), sh.parity.data()), 0);
    blocks.push_back(std::move(b));
  }
  auto check = [&](const Block& b, const std::vector<std::uint8_t>& present, const char* what) {
    auto block = b.full;
    for (std::size_t s = 0; s < b.k + b.m; ++s)
      if (!present[s]) std::fill_n(&block[s * b.size], b.size, 0xA5);
    ASSERT_EQ(crypto::fec::reconstruct(b.size, b.k, b.m, block.data(), present.data()), 0) << what;
    ASSERT_TRUE(std::equal(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(b.k * b.size), b.full.begin()))
        << what << " " << b.k << "+" << b.m;
  };
  for (int round = 0; round < 2; ++round) {
    for (int pattern = 0; pattern < 12; ++pattern) {
      for (const auto& b : blocks) {
        std::vector<std::uint8_t> present(b.k + b.m, 1);
        const std::size_t lost = 1 + static_cast<std::size_t>(pattern) % b.m;
        std::mt19937 pick(static_cast<std::uint32_t>(pattern * 7 + b.k));
        for (std::size_t done = 0; done < lost;) {
          const auto i = pick() % b.k;
          if (present[i]) present[i] = 0, ++done;
        }
        check(b, present, "pattern");
        check(b, present, "the same again");
        // The same lost data, the first parity shard lost too: other parity rows.
        if (lost < b.m) {
          present[b.k] = 0;
          check(b, present, "other parity rows");
        }
      }
    }
  }
}
