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
    // Columns before `col` of the pivot row are already zero in m: only the rest changes.
    const auto& by_f = tables().product[inv(m[col * k + col])];
    for (std::size_t j = col; j < k; ++j) m[col * k + j] = by_f[m[col * k + j]];
    for (std::size_t j = 0; j < k; ++j) out[col * k + j] = by_f[out[col * k + j]];
    const std::uint8_t* pm = m.data() + col * k;
    const std::uint8_t* po = out.data() + col * k;
    for (std::size_t r = 0; r < k; ++r) {
      if (r == col || m[r * k + col] == 0) continue;
      const auto& by_g = tables().product[m[r * k + col]];
      std::uint8_t* rm = m.data() + r * k;
      std::uint8_t* ro = out.data() + r * k;
      for (std::size_t j = col; j < k; ++j) rm[j] ^= by_g[pm[j]];
      for (std::size_t j = 0; j < k; ++j) ro[j] ^= by_g[po[j]];
    }
  }
  m.swap(out);
  return true;
}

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
bool invert_by_rows(const std::uint8_t* a, std::size_t e, std::vector<std::uint8_t>& work, std::vector<std::uint8_t*>& row,
                    std::uint8_t* inverse) {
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
  ec_init_tables(static_cast<int>(k), static_cast<int>(m), s.e.data() + k * k, s.parity.data());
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
