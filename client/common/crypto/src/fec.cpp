#include "crypto/fec.h"

#include <immintrin.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// ISA-L's multiply table of every coefficient: the 32 bytes ec_init_tables writes for it, so a
// block's tables are gathered by copying instead of being computed coefficient by coefficient.
const unsigned char* coefficient_tables() {
  static const auto all = [] {
    std::array<unsigned char, 256 * 32> t{};
    for (int c = 0; c < 256; ++c) {
      unsigned char coefficient = static_cast<unsigned char>(c);
      ec_init_tables(1, 1, &coefficient, t.data() + 32 * c);
    }
    return t;
  }();
  return all.data();
}

// Gauss-Jordan on [A | I] (e x e), each elimination a whole-row multiply-add in ISA-L; false
// when singular. Rows are padded to ISA-L's shortest length; the padding stays zero.
bool invert_by_rows(const std::uint8_t* a, std::size_t e, std::vector<std::uint8_t>& work,
                    std::vector<std::uint8_t*>& row, std::uint8_t* inverse) {
  const std::size_t width = std::max<std::size_t>(64, (2 * e + 31) / 32 * 32);
  work.assign(e * width, 0);
  row.resize(e);
  for (std::size_t r = 0; r < e; ++r) {
    row[r] = work.data() + r * width;
    std::copy_n(a + r * e, e, row[r]);
    row[r][e + r] = 1;
  }
  const unsigned char* tables_of = coefficient_tables();
  for (std::size_t col = 0; col < e; ++col) {
    std::size_t pivot = col;
    while (pivot < e && row[pivot][col] == 0) ++pivot;
    if (pivot == e) return false;
    std::swap(row[pivot], row[col]);
    std::uint8_t* p = row[col];
    const auto& by_f = tables().product[inv(p[col])];
    for (std::size_t j = col; j < 2 * e; ++j) p[j] = by_f[p[j]];
    for (std::size_t r = 0; r < e; ++r) {
      if (r == col || row[r][col] == 0) continue;
      gf_vect_mad(static_cast<int>(width), 1, 0, const_cast<unsigned char*>(tables_of + 32 * row[r][col]), p, row[r]);
    }
  }
  for (std::size_t r = 0; r < e; ++r) std::copy_n(row[r] + e, e, inverse + r * e);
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

// Both counts at least one and within the field; checked one by one, so no sum wraps.
bool valid_shape(std::size_t size, std::size_t k, std::size_t m) {
  if (k > kMaxShards || m > kMaxShards || k + m > kMaxShards) return false;
  return k >= 1 && m >= 1 && size >= 1;
}

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) noexcept { return tables().product[a][b]; }

namespace {

// L[k][x] = the log of the product of (x + j) over j < k, j != x (mod 255): for x < k the
// denominator of the Lagrange basis polynomial of node x, for x >= k its numerator at x before
// the (x + c) factor of the node c is taken out. Made once, a 64 kB table.
const std::array<std::array<std::uint8_t, 256>, 257>& lagrange_logs() {
  static const auto all = [] {
    auto t = std::make_unique<std::array<std::array<std::uint8_t, 256>, 257>>();
    const auto& f = tables();
    for (unsigned x = 0; x < 256; ++x) {
      unsigned sum = 0;
      for (unsigned k = 0; k <= 256; ++k) {
        (*t)[k][x] = static_cast<std::uint8_t>(sum);
        if (k < 256 && k != x) sum = (sum + f.log[x ^ k]) % 255;
      }
    }
    return t;
  }();
  return *all;
}

// Parity rows k..n-1 of the encoding matrix, m x k, each coefficient handed to `put` in row
// order. The systematic matrix is V times the inverse of V's top square, so its row r holds the
// Lagrange basis polynomials of the nodes 0..k-1 taken at r: prod over j != c of (r + j) / (c + j).
// O(m k) lookups, where the inversion was O(k^3).
template <class Put>
void parity_rows(std::size_t k, std::size_t n, Put put) {
  // The antilog of every sum 0..764 the loop below forms, so no reduction mod 255 is needed.
  static const auto exp = [] {
    std::array<std::uint8_t, 765> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = tables().exp[i % 255];
    return t;
  }();
  const auto& log = tables().log;
  const auto& l = lagrange_logs()[k];
  for (std::size_t r = k; r < n; ++r) {
    const unsigned row = 510u + l[r];
    // r > c, so r + c is never zero.
    for (std::size_t c = 0; c < k; ++c) put(exp[row - log[r ^ c] - l[c]]);
  }
}

// The ISA-L tables of the parity rows, each coefficient's 32 bytes copied from the table of all
// 256 (what ec_init_tables writes for it).
void parity_tables(std::size_t k, std::size_t m, unsigned char* out) {
  const unsigned char* tables_of = coefficient_tables();
  // `out` travels in the lambda itself, so it stays in a register.
  parity_rows(k, k + m, [tables_of, out](std::uint8_t c) mutable {
    std::memcpy(out, tables_of + 32 * c, 32);
    out += 32;
  });
}

// Parity rows with AVX2, on ISA-L's tables (per coefficient, its products of the 16 low
// nibbles, then of the 16 high ones). ISA-L's dot product takes 32 bytes of each input a step and
// swaps each coefficient's table across lanes with a permute; here a step takes 64 bytes (W = 2
// vectors), so a table serves twice the bytes, and its halves are broadcast straight from memory,
// with no permute. R rows at a time, their sums in registers (a few spill at six).
template <int R, int W>
__attribute__((target("avx2"), always_inline)) inline void dot_step(std::size_t at, std::size_t k,
                                                                    const unsigned char* tables, std::size_t row_stride,
                                                                    const std::uint8_t* const* in,
                                                                    std::uint8_t* const* out) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  __m256i sum[R][W];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) sum[r][w] = _mm256_setzero_si256();
  const unsigned char* t = tables;
  for (std::size_t j = 0; j < k; ++j, t += 32) {
    __m256i lo_nibble[W], hi_nibble[W];
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + at + 32 * w));
      lo_nibble[w] = _mm256_and_si256(x, low);
      hi_nibble[w] = _mm256_and_si256(_mm256_srli_epi64(x, 4), low);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const unsigned char* c = t + r * row_stride;
      const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
      const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16)));
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w)
        sum[r][w] = _mm256_xor_si256(
            sum[r][w], _mm256_xor_si256(_mm256_shuffle_epi8(lo, lo_nibble[w]), _mm256_shuffle_epi8(hi, hi_nibble[w])));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + at + 32 * w), sum[r][w]);
}

// Needs size >= 32: a last part shorter than a step is done by a step ending at the end,
// overlapping the one before (the sums are written, not added to).
template <int R>
__attribute__((target("avx2"))) void dot_rows_avx2(std::size_t size, std::size_t k, const unsigned char* tables,
                                                   const std::uint8_t* const* in, std::uint8_t* const* out) {
  const std::size_t row_stride = k * 32;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) dot_step<R, 2>(at, k, tables, row_stride, in, out);
  if (at + 32 <= size) {
    dot_step<R, 1>(at, k, tables, row_stride, in, out);
    at += 32;
  }
  if (at < size) dot_step<R, 1>(size - 32, k, tables, row_stride, in, out);
}

constexpr int kRowsAtOnce = 6;

// The parity rows in groups of kRowsAtOnce, the last group smaller: Path::rows<R> does R rows over
// the coefficients of the group (each row's take `per_row` of them).
template <class Path, int R, class C>
void rows_tail(std::size_t size, std::size_t k, std::size_t rows, const C* coefficients, const std::uint8_t* const* in,
               std::uint8_t* const* out) {
  if constexpr (R > 0) {
    if (rows == R) return Path::template rows<R>(size, k, coefficients, in, out);
    rows_tail<Path, R - 1>(size, k, rows, coefficients, in, out);
  }
}

template <class Path, class C>
void parity_by(std::size_t size, std::size_t k, std::size_t m, std::size_t per_row, const C* coefficients,
               const std::uint8_t* const* in, std::uint8_t* const* out) {
  std::size_t r = 0;
  for (; r + kRowsAtOnce <= m; r += kRowsAtOnce)
    Path::template rows<kRowsAtOnce>(size, k, coefficients + r * per_row, in, out + r);
  if (r < m) rows_tail<Path, kRowsAtOnce - 1>(size, k, m - r, coefficients + r * per_row, in, out + r);
}

struct Avx2Rows {
  template <int R>
  static void rows(std::size_t size, std::size_t k, const unsigned char* tables, const std::uint8_t* const* in,
                   std::uint8_t* const* out) {
    dot_rows_avx2<R>(size, k, tables, in, out);
  }
};

void parity_avx2(std::size_t size, std::size_t k, std::size_t m, const unsigned char* tables,
                 const std::uint8_t* const* in, std::uint8_t* const* out) {
  parity_by<Avx2Rows>(size, k, m, k * 32, tables, in, out);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// With GFNI and AVX-512 (where ISA-L takes its own GFNI path): a product by a constant is linear
// over GF(2), so it is one vgf2p8affineqb with the constant's 8x8 bit matrix, 64 bytes a
// vector. Byte 7 - i of the matrix holds, for each input bit b, bit i of c * 2^b.
bool have_gfni() {
  static const bool yes =
      __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

const std::uint64_t* coefficient_matrices() {
  static const auto all = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
      for (unsigned b = 0; b < 8; ++b) {
        const std::uint8_t p = tables().product[c][1u << b];
        for (unsigned i = 0; i < 8; ++i)
          if (p >> i & 1) t[c] |= std::uint64_t{1} << (8 * (7 - i) + b);
      }
    return t;
  }();
  return all.data();
}

void parity_matrices(std::size_t k, std::size_t m, std::uint64_t* out) {
  const std::uint64_t* matrices_of = coefficient_matrices();
  parity_rows(k, k + m, [matrices_of, out](std::uint8_t c) mutable { *out++ = matrices_of[c]; });
}

// As dot_step, with 64-byte vectors: W vectors of each input a step, R rows' sums in registers.
template <int R, int W>
__attribute__((target("avx512f,avx512bw,gfni"), always_inline)) inline void gfni_step(std::size_t at, std::size_t k,
                                                                                      const std::uint64_t* matrices,
                                                                                      const std::uint8_t* const* in,
                                                                                      std::uint8_t* const* out) {
  __m512i sum[R][W];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) sum[r][w] = _mm512_setzero_si512();
  for (std::size_t j = 0; j < k; ++j) {
    __m512i x[W];
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) x[w] = _mm512_loadu_si512(in[j] + at + 64 * w);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512i a = _mm512_set1_epi64(static_cast<long long>(matrices[r * k + j]));
#pragma GCC unroll 2
      for (int w = 0; w < W; ++w) sum[r][w] = _mm512_xor_si512(sum[r][w], _mm512_gf2p8affine_epi64_epi8(x[w], a, 0));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int w = 0; w < W; ++w) _mm512_storeu_si512(out[r] + at + 64 * w, sum[r][w]);
}

// Needs size >= 64; the last part as in dot_rows_avx2.
template <int R>
__attribute__((target("avx512f,avx512bw,gfni"))) void dot_rows_gfni(std::size_t size, std::size_t k,
                                                                    const std::uint64_t* matrices,
                                                                    const std::uint8_t* const* in,
                                                                    std::uint8_t* const* out) {
  std::size_t at = 0;
  for (; at + 128 <= size; at += 128) gfni_step<R, 2>(at, k, matrices, in, out);
  if (at + 64 <= size) {
    gfni_step<R, 1>(at, k, matrices, in, out);
    at += 64;
  }
  if (at < size) gfni_step<R, 1>(size - 64, k, matrices, in, out);
}

struct GfniRows {
  template <int R>
  static void rows(std::size_t size, std::size_t k, const std::uint64_t* matrices, const std::uint8_t* const* in,
                   std::uint8_t* const* out) {
    dot_rows_gfni<R>(size, k, matrices, in, out);
  }
};

void parity_gfni(std::size_t size, std::size_t k, std::size_t m, const std::uint64_t* matrices,
                 const std::uint8_t* const* in, std::uint8_t* const* out) {
  parity_by<GfniRows>(size, k, m, k, matrices, in, out);
}

}  // namespace

std::vector<std::uint8_t> encoding_matrix(std::size_t k, std::size_t n) {
  std::vector<std::uint8_t> e(n * k, 0);
  for (std::size_t r = 0; r < std::min(k, n); ++r) e[r * k + r] = 1;
  auto* out = e.data() + k * k;
  if (n > k) parity_rows(k, n, [&](std::uint8_t c) { *out++ = c; });
  return e;
}

std::unique_ptr<Encoder> Encoder::create(std::size_t k, std::size_t m) {
  if (!valid_shape(1, k, m)) return nullptr;
  std::unique_ptr<Encoder> e(new Encoder(k, m, {}));
  e->prepare(k, m);
  return e;
}

bool Encoder::prepare(std::size_t k, std::size_t m) {
  if (!valid_shape(1, k, m)) return false;
  tables_.resize(k * m * 32);
  parity_tables(k, m, tables_.data());
  if (have_gfni()) {
    matrices_.resize(k * m);
    parity_matrices(k, m, matrices_.data());
  }
  k_ = k;
  m_ = m;
  return true;
}

int Encoder::encode(std::size_t size, const std::uint8_t* const* data, std::uint8_t* const* parity) const noexcept {
  if (!data || !parity || size == 0) return -1;
  for (std::size_t i = 0; i < k_; ++i)
    if (!data[i]) return -1;
  for (std::size_t i = 0; i < m_; ++i)
    if (!parity[i]) return -1;
  if (size >= 64 && !matrices_.empty()) {
    parity_gfni(size, k_, m_, matrices_.data(), data, parity);
    return 0;
  }
  if (size >= 32 && have_avx2()) {
    parity_avx2(size, k_, m_, tables_.data(), data, parity);
    return 0;
  }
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

// ISA-L's decode tables apply the rows in slices of at most kSlice bytes.
void encode_sliced(std::size_t size, std::size_t k, std::size_t r, unsigned char* tables, unsigned char* const* in,
                   unsigned char* const* out) {
  if (size <= kSlice) {
    ec_encode_data(static_cast<int>(size), static_cast<int>(k), static_cast<int>(r), tables,
                   const_cast<unsigned char**>(in), const_cast<unsigned char**>(out));
    return;
  }
  apply_tables(size, k, r, tables, in, out);
}

// What a receiving thread keeps between blocks: a stream keeps its shapes, and often its losses.
struct Shape {
  std::size_t k = 0, m = 0;
  std::vector<unsigned char> e;       // n x k encoding matrix
  std::vector<unsigned char> parity;  // ISA-L tables of its parity rows (m x k)
};
struct Pattern {
  std::size_t k = 0, m = 0;
  std::vector<std::uint8_t> lost, rows;  // lost data shards, the parity rows used
  std::vector<unsigned char> tables;     // ISA-L tables of E[rows][lost]^-1
};
struct DecodeState {
  std::vector<Shape> shapes;
  std::vector<Pattern> patterns;
  std::vector<std::uint8_t> zeros, scratch;
  std::vector<unsigned char*> ins, syndromes, outs;
  std::vector<std::uint8_t> lost, rows;
  std::vector<unsigned char> a, inverse;
  std::vector<std::uint8_t> work;
  std::vector<std::uint8_t*> rows_of_work;
};

const Shape& shape_of(DecodeState& st, std::size_t k, std::size_t m) {
  for (auto& s : st.shapes)
    if (s.k == k && s.m == m) return s;
  if (st.shapes.size() >= 8) st.shapes.erase(st.shapes.begin());
  Shape s{k, m, encoding_matrix(k, k + m), std::vector<unsigned char>(k * m * 32)};
  parity_tables(k, m, s.parity.data());
  st.shapes.push_back(std::move(s));
  return st.shapes.back();
}

}  // namespace

int reconstruct(std::size_t shard_size, std::size_t data_shards, std::size_t parity_shards, std::uint8_t* shards,
                const std::uint8_t* present) noexcept {
  if (!shards || !present || !valid_shape(shard_size, data_shards, parity_shards)) return -1;
  const std::size_t k = data_shards, m = parity_shards, n = data_shards + parity_shards;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += present[i] != 0;
  if (count == n) return 0;
  if (count < k) return -1;
  try {
    thread_local DecodeState st;
    // M the lost data shards (e of them), Q the first e present parity rows of the encoding
    // matrix E. With the lost shards taken as zeros, E[Q] d' is the parity of what arrived, and
    //   E[Q][M] d_M = p_Q + E[Q] d',
    // so the syndromes s = p_Q + E[Q] d' (the kept parity tables over the k inputs) and one e x e
    // inverse give d_M = E[Q][M]^-1 s: O(e^3 + e k) coefficients instead of e x k decode rows.
    auto& lost = st.lost;
    auto& rows = st.rows;
    lost.clear();
    rows.clear();
    for (std::size_t i = 0; i < k; ++i)
      if (!present[i]) lost.push_back(static_cast<std::uint8_t>(i));
    const std::size_t e = lost.size();
    if (e == 0) return 0;
    for (std::size_t i = k; i < n && rows.size() < e; ++i)
      if (present[i]) rows.push_back(static_cast<std::uint8_t>(i - k));
    const Shape& shape = shape_of(st, k, m);

    if (st.zeros.size() < shard_size) st.zeros.assign(shard_size, 0);
    st.scratch.resize(e * shard_size);
    st.ins.resize(k);
    st.syndromes.resize(e);
    st.outs.resize(e);
    for (std::size_t i = 0; i < k; ++i) st.ins[i] = present[i] ? shards + i * shard_size : st.zeros.data();
    for (std::size_t r = 0; r < e; ++r) {
      st.syndromes[r] = st.scratch.data() + r * shard_size;
      st.outs[r] = shards + lost[r] * shard_size;
    }
    // E[Q] d' in runs of consecutive parity rows, each a slice of the kept tables.
    auto* parity_tables = const_cast<unsigned char*>(shape.parity.data());
    for (std::size_t r = 0; r < e;) {
      std::size_t run = 1;
      while (r + run < e && rows[r + run] == rows[r] + run) ++run;
      encode_sliced(shard_size, k, run, parity_tables + rows[r] * k * 32, st.ins.data(), st.syndromes.data() + r);
      r += run;
    }
    for (std::size_t r = 0; r < e; ++r) {
      const std::uint8_t* p = shards + (k + rows[r]) * shard_size;
      std::uint8_t* s = st.syndromes[r];
      for (std::size_t b = 0; b < shard_size; ++b) s[b] ^= p[b];
    }

    Pattern* pattern = nullptr;
    for (auto& c : st.patterns)
      if (c.k == k && c.m == m && c.lost == lost && c.rows == rows) pattern = &c;
    if (!pattern) {
      st.a.resize(e * e);
      st.inverse.resize(e * e);
      for (std::size_t r = 0; r < e; ++r)
        for (std::size_t c = 0; c < e; ++c) st.a[r * e + c] = shape.e[(k + rows[r]) * k + lost[c]];
      // Any k rows of E are independent, so this block is too.
      if (!invert_by_rows(st.a.data(), e, st.work, st.rows_of_work, st.inverse.data())) return -1;
      if (st.patterns.size() >= 8) st.patterns.erase(st.patterns.begin());
      st.patterns.push_back(Pattern{k, m, lost, rows, std::vector<unsigned char>(e * e * 32)});
      pattern = &st.patterns.back();
      const unsigned char* tables_of = coefficient_tables();
      for (std::size_t i = 0; i < e * e; ++i)
        std::copy_n(tables_of + 32 * st.inverse[i], 32, pattern->tables.data() + 32 * i);
    }
    encode_sliced(shard_size, e, e, pattern->tables.data(), st.syndromes.data(), st.outs.data());
    if (st.scratch.size() > (std::size_t{16} << 20)) std::vector<std::uint8_t>().swap(st.scratch);  // no huge keep
    return 0;
  } catch (...) {
    std::abort();  // allocation failure inside the library is fatal
  }
}

}  // namespace crypto::fec
