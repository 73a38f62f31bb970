#pragma once
// Systematic Reed-Solomon over GF(2^8) (polynomial 0x11D, generator 2): the encoding matrix is
// the Vandermonde matrix times the inverse of its top square, so the host's parity and the
// client's reconstruction agree byte for byte.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace crypto::fec {

// Rows 0..255 of the Vandermonde matrix are distinct field elements, so any k of them invert.
inline constexpr std::size_t kMaxShards = 256;

std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept;

// Row-major n x k encoding matrix; rows 0..k-1 are the identity.
std::vector<std::uint8_t> encoding_matrix(std::size_t k, std::size_t n);

// Parity shards from data shards (each `size` bytes), with the rows of encoding_matrix: 0, or
// -1 for a null pointer, an empty shard or a shape the field cannot hold (k + m > 256).
int encode(std::size_t size, std::size_t k, std::size_t m, const std::uint8_t* const* data,
           std::uint8_t* const* parity) noexcept;

// Rebuilds the missing data shards of one block in place. `shards` holds data then parity
// shards, each `shard_size` bytes; present[i] says whether shard i arrived. Missing parity is
// left as it is. 0, or -1 for bad arguments or fewer than data_shards shards present (the
// block is then untouched).
int reconstruct(std::size_t shard_size, std::size_t data_shards, std::size_t parity_shards, std::uint8_t* shards,
                const std::uint8_t* present) noexcept;

// An encoder prepared once for k data and m parity shards (the ISA-L tables of our parity rows,
// and on a processor with GFNI their bit matrices), kept by a sender while its blocks keep that
// shape. Encoding allocates nothing.
class Encoder {
 public:
  // Null for a shape the field cannot hold (either count 0, or k + m > 256).
  static std::unique_ptr<Encoder> create(std::size_t k, std::size_t m);
  // Takes another shape in place, in the storage it has where that is large enough; false (and
  // the shape kept) for one the field cannot hold.
  bool prepare(std::size_t k, std::size_t m);
  std::size_t data_shards() const { return k_; }
  std::size_t parity_shards() const { return m_; }
  // 0, or -1 for a null pointer or an empty shard.
  int encode(std::size_t size, const std::uint8_t* const* data, std::uint8_t* const* parity) const noexcept;

 private:
  Encoder(std::size_t k, std::size_t m, std::vector<unsigned char> tables) : k_(k), m_(m), tables_(std::move(tables)) {}
  std::size_t k_, m_;
  std::vector<unsigned char> tables_;
  std::vector<std::uint64_t> matrices_;  // empty without GFNI
};

}  // namespace crypto::fec
