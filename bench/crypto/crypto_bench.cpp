// FEC encoding and reconstruction beside ISA-L's own ec_encode_data on the same shards, and
// AES-GCM sealing and opening at the packet sizes the GameStream path sees. run.sh turns the
// results into ratios.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "crypto/fec.h"
#include "crypto/gcm.h"

namespace {

struct Block {
  std::size_t k, m, size;
  std::vector<std::uint8_t> shards, present;
  std::vector<const std::uint8_t*> data;
  std::vector<std::uint8_t*> parity;
  Block(std::size_t k_, std::size_t m_, std::size_t size_) : k(k_), m(m_), size(size_) {
    std::mt19937 rng(1);
    shards.resize((k + m) * size);
    for (std::size_t i = 0; i < k * size; ++i) shards[i] = static_cast<std::uint8_t>(rng());
    std::vector<const std::uint8_t*> d;
    std::vector<std::uint8_t*> p;
    for (std::size_t i = 0; i < k; ++i) d.push_back(&shards[i * size]);
    for (std::size_t i = 0; i < m; ++i) p.push_back(&shards[(k + i) * size]);
    data = d;
    parity = p;
    crypto::fec::encode(size, k, m, d.data(), p.data());
    // The first m data shards are lost: the most work a block can need.
    present.assign(k + m, 1);
    for (std::size_t i = 0; i < m; ++i) present[i] = 0;
  }
};

// Args: data shards, parity shards, shard size. The host's side: parity of one block.
void BM_FecEncode(benchmark::State& st) {
  Block b(st.range(0), st.range(1), st.range(2));
  for (auto _ : st) {
    int r = crypto::fec::encode(b.size, b.k, b.m, b.data.data(), b.parity.data());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.k * b.size));
}

// Args: data shards, parity shards, shard size.
void BM_FecReconstruct(benchmark::State& st) {
  Block b(st.range(0), st.range(1), st.range(2));
  for (auto _ : st) {
    int r = crypto::fec::reconstruct(b.size, b.k, b.m, b.shards.data(), b.present.data());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.k * b.size));
}

// ISA-L alone: the same m output shards from the same k inputs with prepared tables, the
// lower bound of the data work (no matrix inversion).
void BM_IsalEncodeData(benchmark::State& st) {
  Block b(st.range(0), st.range(1), st.range(2));
  auto e = crypto::fec::encoding_matrix(b.k, b.k + b.m);
  std::vector<unsigned char> tbl(b.k * b.m * 32);
  ec_init_tables(static_cast<int>(b.k), static_cast<int>(b.m), e.data() + b.k * b.k, tbl.data());
  std::vector<unsigned char*> in, out;
  for (std::size_t i = b.m; i < b.k + b.m; ++i) in.push_back(&b.shards[i * b.size]);
  for (std::size_t i = 0; i < b.m; ++i) out.push_back(&b.shards[i * b.size]);
  for (auto _ : st) {
    ec_encode_data(static_cast<int>(b.size), static_cast<int>(b.k), static_cast<int>(b.m), tbl.data(), in.data(),
                   out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * b.k * b.size));
}

void fec_shapes(benchmark::internal::Benchmark* b) {
  // 213 + 43: a full 256-shard block of a multi-block key frame.
  for (auto [k, m] : {std::pair{4, 2}, {20, 5}, {100, 20}, {213, 43}}) b->Args({k, m, 1024});
}
BENCHMARK(BM_FecEncode)->Apply(fec_shapes);
BENCHMARK(BM_FecReconstruct)->Apply(fec_shapes);
BENCHMARK(BM_IsalEncodeData)->Apply(fec_shapes);

// Arg: plaintext length.
void BM_Gcm128Open(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  std::vector<std::uint8_t> key(16, 7), iv(12, 9), aad(16, 3), in(n + 16, 1), out(n + 16);
  // The tag does not match, so the call does the whole authentication and zeroes `out`; a
  // matching tag costs about what sealing does.
  for (auto _ : st)
    benchmark::DoNotOptimize(
        crypto::gcm128_open(key.data(), iv.data(), aad.data(), aad.size(), in.data(), in.size(), out.data()));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_Gcm128Open)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384);

// Arg: plaintext length; sealed in place, as the host seals a packet in its send buffer.
void BM_Gcm128Seal(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  std::vector<std::uint8_t> key(16, 7), iv(12, 9), aad(16, 3), buf(n + 16, 1);
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        crypto::gcm128_seal(key.data(), iv.data(), aad.data(), aad.size(), buf.data(), n, buf.data()));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}
BENCHMARK(BM_Gcm128Seal)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Arg(8192)->Arg(16384);

}  // namespace
