#pragma once
// Systematic Reed-Solomon over GF(2^8) (polynomial 0x11D, generator 2): the encoding matrix is
// the Vandermonde matrix times the inverse of its top square, so the host's parity and the
// client's reconstruction agree byte for byte.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace crypto::fec {

inline constexpr std::size_t kMaxShards = 255;  // the field has 255 distinct non-zero rows

std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept;

// Row-major n x k encoding matrix; rows 0..k-1 are the identity.
std::vector<std::uint8_t> encoding_matrix(std::size_t k, std::size_t n);

// Parity shards from data shards (each `size` bytes), with the rows of encoding_matrix: 0, or
// -1 for a null pointer, an empty shard or a shape the field cannot hold (k + m > 255).
int encode(std::size_t size, std::size_t k, std::size_t m, const std::uint8_t* const* data,
           std::uint8_t* const* parity) noexcept;

// Rebuilds the missing data shards of one block in place. `shards` holds data then parity
// shards, each `shard_size` bytes; present[i] says whether shard i arrived. Missing parity is
// left as it is. 0, or -1 for bad arguments or fewer than data_shards shards present (the
// block is then untouched).
int reconstruct(std::size_t shard_size, std::size_t data_shards, std::size_t parity_shards, std::uint8_t* shards,
                const std::uint8_t* present) noexcept;

}  // namespace crypto::fec
