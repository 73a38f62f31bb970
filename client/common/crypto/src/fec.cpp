#include "crypto/fec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace crypto::fec {
namespace {

struct Tables {
  std::array<std::uint8_t, 510> exp{};
  std::array<std::uint8_t, 256> log{};
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 510; ++i) exp[i] = exp[i - 255];
    for (int a = 1; a < 256; ++a)
      for (int b = 1; b < 256; ++b) product[a][b] = exp[log[a] + log[b]];
  }
  std::array<std::array<std::uint8_t, 256>, 256> product{};  // [a][b] = a * b, 0 for a zero factor
};

const Tables& tables() {
  static const Tables t;
  return t;
}

std::uint8_t inv(std::uint8_t a) { return tables().exp[255 - tables().log[a]]; }

std::uint8_t power(std::uint8_t r, std::size_t c) {
  if (c == 0) return 1;
  if (r == 0) return 0;
  return tables().exp[(tables().log[r] * c) % 255];
}

// Gauss-Jordan inversion of a k x k matrix in place; false when singular.
bool invert(std::vector<std::uint8_t>& m, std::size_t k) {
  std::vector<std::uint8_t> out(k * k, 0);
  for (std::size_t i = 0; i < k; ++i) out[i * k + i] = 1;
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t pivot = col;
    while (pivot < k && m[pivot * k + col] == 0) ++pivot;
    if (pivot == k) return false;
    if (pivot != col)
      for (std::size_t j = 0; j < k; ++j) {
        std::swap(m[pivot * k + j], m[col * k + j]);
        std::swap(out[pivot * k + j], out[col * k + j]);
      }
    const auto& by_f = tables().product[inv(m[col * k + col])];
    for (std::size_t j = 0; j < k; ++j) {
      m[col * k + j] = by_f[m[col * k + j]];
      out[col * k + j] = by_f[out[col * k + j]];
    }
    for (std::size_t r = 0; r < k; ++r) {
      if (r == col || m[r * k + col] == 0) continue;
      const auto& by_g = tables().product[m[r * k + col]];
      for (std::size_t j = 0; j < k; ++j) {
        m[r * k + j] ^= by_g[m[col * k + j]];
        out[r * k + j] ^= by_g[out[col * k + j]];
      }
    }
  }
  m.swap(out);
  return true;
}

// Applies prepared ISA-L tables (of an r x k matrix) to k inputs; ISA-L's table multiply uses
// the same field.
// ISA-L counts bytes in an int: very large shards go in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

void apply_tables(std::size_t size, std::size_t k, std::size_t r, unsigned char* gftbls, const std::uint8_t* const* in,
                  std::uint8_t* const* out) {
  std::vector<unsigned char*> ins(k), outs(r);
  for (std::size_t off = 0; off < size; off += kSlice) {
    std::size_t len = std::min(kSlice, size - off);
    for (std::size_t i = 0; i < k; ++i) ins[i] = const_cast<unsigned char*>(in[i]) + off;
    for (std::size_t i = 0; i < r; ++i) outs[i] = out[i] + off;
    ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(r), gftbls, ins.data(), outs.data());
  }
}

// Applies `rows` (r x k) to k inputs.
void apply(std::size_t size, std::size_t k, std::size_t r, const std::uint8_t* rows, const std::uint8_t* const* in,
           std::uint8_t* const* out) {
  std::vector<unsigned char> gftbls(k * r * 32);
  ec_init_tables(static_cast<int>(k), static_cast<int>(r), const_cast<unsigned char*>(rows), gftbls.data());
  apply_tables(size, k, r, gftbls.data(), in, out);
}

// Both counts at least one and within the field; checked one by one, so no sum wraps.
bool valid_shape(std::size_t size, std::size_t k, std::size_t m) {
  if (k > kMaxShards || m > kMaxShards || k + m > kMaxShards) return false;
  return k >= 1 && m >= 1 && size >= 1;
}

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept { return tables().product[a][b]; }

std::vector<std::uint8_t> encoding_matrix(std::size_t k, std::size_t n) {
  std::vector<std::uint8_t> v(n * k);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < k; ++c) v[r * k + c] = power(static_cast<std::uint8_t>(r), c);
  std::vector<std::uint8_t> top(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k * k));
  invert(top, k);  // Vandermonde rows of distinct elements: always invertible
  std::vector<std::uint8_t> e(n * k, 0);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < k; ++c) {
      std::uint8_t s = 0;
      for (std::size_t j = 0; j < k; ++j) s ^= mul(v[r * k + j], top[j * k + c]);
      e[r * k + c] = s;
    }
  return e;
}

std::unique_ptr<Encoder> Encoder::create(std::size_t k, std::size_t m) {
  if (!valid_shape(1, k, m)) return nullptr;
  auto e = encoding_matrix(k, k + m);
  std::vector<unsigned char> tables(k * m * 32, 0);
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), e.data() + k * k, tables.data());
  return std::unique_ptr<Encoder>(new Encoder(k, m, std::move(tables)));
}

int Encoder::encode(std::size_t size, const std::uint8_t* const* data, std::uint8_t* const* parity) const noexcept {
  if (!data || !parity || size == 0) return -1;
  for (std::size_t i = 0; i < k_; ++i)
    if (!data[i]) return -1;
  for (std::size_t i = 0; i < m_; ++i)
    if (!parity[i]) return -1;
  auto* tables = const_cast<unsigned char*>(tables_.data());
  if (size <= kSlice) {
    // ISA-L only reads the inputs; its pointer arrays are not const-qualified.
    ec_encode_data(static_cast<int>(size), static_cast<int>(k_), static_cast<int>(m_), tables,
                   const_cast<unsigned char**>(data), const_cast<unsigned char**>(parity));
    return 0;
  }
  try {
    apply_tables(size, k_, m_, tables, data, parity);
    return 0;
  } catch (...) {
    std::abort();  // allocation failure inside the library is fatal
  }
}

int encode(std::size_t size, std::size_t k, std::size_t m, const std::uint8_t* const* data,
           std::uint8_t* const* parity) noexcept {
  if (!data || !parity || !valid_shape(size, k, m)) return -1;
  try {
    // A sender encodes block after block of one shape: each thread keeps the encoder of the last
    // shape it used, so the matrix inversion is not paid per block.
    thread_local std::unique_ptr<Encoder> last;
    if (!last || last->data_shards() != k || last->parity_shards() != m) last = Encoder::create(k, m);
    return last->encode(size, data, parity);
  } catch (...) {
    std::abort();  // allocation failure inside the library is fatal
  }
}

namespace {
// The encoding matrix of the last few shapes a receiving thread met: a stream keeps its shapes.
const std::vector<std::uint8_t>& cached_encoding_matrix(std::size_t k, std::size_t n) {
  struct Entry {
    std::size_t k = 0, n = 0;
    std::vector<std::uint8_t> e;
  };
  thread_local std::vector<Entry> cache;
  for (auto& c : cache)
    if (c.k == k && c.n == n) return c.e;
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back(Entry{k, n, encoding_matrix(k, n)});
  return cache.back().e;
}
}  // namespace

int reconstruct(std::size_t shard_size, std::size_t data_shards, std::size_t parity_shards, std::uint8_t* shards,
                const std::uint8_t* present) noexcept {
  if (!shards || !present || !valid_shape(shard_size, data_shards, parity_shards)) return -1;
  const std::size_t k = data_shards, n = data_shards + parity_shards;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += present[i] != 0;
  if (count == n) return 0;
  if (count < k) return -1;
  try {
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < n && used.size() < k; ++i)
      if (present[i]) used.push_back(i);
    // The inputs are every present data shard and the first e present parity shards, e the
    // number of lost data shards M. With Q those parity rows of the encoding matrix E:
    //   E[Q][M] d_M = p_Q + E[Q][P] d_P,
    // so one e x e inversion gives each lost shard as a row over the inputs: O(e^3 + e^2 k)
    // rather than inverting k x k.
    const std::vector<std::uint8_t>& e = cached_encoding_matrix(k, n);
    std::vector<std::size_t> lost, parity_rows;
    for (std::size_t i = 0; i < k; ++i)
      if (!present[i]) lost.push_back(i);
    for (auto idx : used)
      if (idx >= k) parity_rows.push_back(idx);
    const std::size_t m = lost.size();
    if (m == 0) return 0;
    std::vector<std::uint8_t> a(m * m);
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t c = 0; c < m; ++c) a[r * m + c] = e[parity_rows[r] * k + lost[c]];
    invert(a, m);  // any k rows of E are independent, so this block is too
    // Row r over the inputs in the order of `used`: present data (ascending), then the parity.
    const std::size_t data_in = k - m;
    std::vector<std::uint8_t> rows(m * k, 0);
    std::vector<std::uint8_t*> outs;
    std::vector<std::uint8_t> qrow(data_in);
    for (std::size_t r = 0; r < m; ++r) {
      std::uint8_t* row = rows.data() + r * k;
      for (std::size_t q = 0; q < m; ++q) {
        const auto& by = tables().product[a[r * m + q]];
        const std::uint8_t* eq = e.data() + parity_rows[q] * k;
        for (std::size_t j = 0; j < data_in; ++j) row[j] ^= by[eq[used[j]]];
        row[data_in + q] = a[r * m + q];
      }
      outs.push_back(shards + lost[r] * shard_size);
    }
    if (outs.empty()) return 0;
    std::vector<const std::uint8_t*> ins;
    for (auto idx : used) ins.push_back(shards + idx * shard_size);
    // The missing shards are outputs only; none of them is an input, so writing them is safe.
    apply(shard_size, k, outs.size(), rows.data(), ins.data(), outs.data());
    return 0;
  } catch (...) {
    std::abort();  // allocation failure inside the library is fatal
  }
}

}  // namespace crypto::fec
