// The GameStream client's reception beside what it is built on: a second of 1080p60 video at
// 20 Mbit/s (36 data + 8 parity shards of 1168 bytes a frame, one data shard of each frame lost,
// 2.3 %) through the frame assembler, with AES-GCM opening and the FEC repair it needs, beside a
// loop that only opens the same datagrams with OpenSSL's EVP. Both report whole-process CPU per
// frame; run.sh prints the ratio. (Datagrams are in memory: the socket side is the same
// recvmmsg for both; loopback_bench.cpp has the sockets.) Then a 256-shard block (213 data + 43
// parity) rebuilt by crypto::fec::reconstruct beside ISA-L's ec_encode_data applying the same
// decode rows (tables made once) to the same inputs; both outputs are checked equal.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "../common/process_cpu.h"
#include "crypto/fec.h"
#include "crypto/gamestream_media.h"
#include "crypto/gcm.h"
#include "reception/gamestream_reception.h"

namespace {

constexpr int kFrames = 60, kData = 36, kParity = 8, kShard = 1168;
const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::uint8_t kIv[16] = {7, 7, 7, 7, 7, 7};

struct Stream {
  std::vector<std::vector<std::uint8_t>> datagrams;
  Stream() {
    std::mt19937 rng(5);
    for (std::uint32_t f = 1; f <= kFrames; ++f) {
      std::vector<std::vector<std::uint8_t>> shards(kData + kParity, std::vector<std::uint8_t>(kShard));
      for (int i = 0; i < kData; ++i) {
        const std::uint16_t n = kShard - 2;
        std::memcpy(shards[i].data(), &n, 2);
        for (int j = 2; j < kShard; ++j) shards[i][j] = static_cast<std::uint8_t>(rng());
      }
      std::vector<const std::uint8_t*> in;
      std::vector<std::uint8_t*> out;
      for (int i = 0; i < kData; ++i) in.push_back(shards[i].data());
      for (int i = 0; i < kParity; ++i) out.push_back(shards[kData + i].data());
      crypto::fec::encode(kShard, kData, kParity, in.data(), out.data());
      for (int p = 0; p < kData + kParity; ++p) {
        if (p == static_cast<int>(f % kData)) continue;  // lost
        std::vector<std::uint8_t> d(16 + kShard + 16);
        const std::uint16_t index = static_cast<std::uint16_t>(p), count = kData + kParity, fec = kData;
        const std::uint32_t ts = f * 1500;
        d[1] = f == 1 ? 1 : 2;
        std::memcpy(&d[2], &index, 2);
        std::memcpy(&d[4], &f, 4);
        std::memcpy(&d[8], &ts, 4);
        std::memcpy(&d[12], &count, 2);
        std::memcpy(&d[14], &fec, 2);
        const auto nonce = crypto::gamestream::media_nonce(kIv, f, index);
        crypto::gcm128_seal(kKey, nonce.data(), d.data(), 16, shards[p].data(), kShard, d.data() + 16);
        datagrams.push_back(std::move(d));
      }
    }
  }
};
const Stream& stream() {
  static Stream s;
  return s;
}

void BM_ClientReception(benchmark::State& st) {
  const auto& s = stream();
  std::size_t frames = 0;
  app::GameStreamFrameAssembler::Callbacks cb;
  auto opener = crypto::GcmOpener::create(kKey);  // keyed once, as the worker's
  cb.decrypt = [&](const std::uint8_t* h, const std::uint8_t* sealed, std::size_t len, std::uint32_t f, std::uint16_t p,
                   std::uint8_t* out) -> int {
    const auto nonce = crypto::gamestream::media_nonce(kIv, f, p);
    return opener->open(nonce.data(), h, 16, sealed, len, out);
  };
  cb.reconstruct = [&](int d, int p, int size, std::uint8_t* shards, const std::uint8_t* present) {
    return crypto::fec::reconstruct(static_cast<std::size_t>(size), static_cast<std::size_t>(d),
                                    static_cast<std::size_t>(p), shards, present) == 0;
  };
  cb.deliver = [&](app::GsAssembledFrame f) {
    benchmark::DoNotOptimize(f.data->data());
    ++frames;
  };
  bench::ProcessCpu cpu;
  for (auto _ : st) {
    app::GameStreamFrameAssembler a(app::GameStreamFrameAssembler::Mode::worker, cb);
    for (const auto& d : s.datagrams) a.processDatagram(d.data(), d.size(), 0);
  }
  cpu.report(st, static_cast<double>(st.iterations()) * kFrames, "frame", true);
  if (frames != st.iterations() * kFrames) st.SkipWithError("frames lost");
}

void BM_OpenSslOpenOnly(benchmark::State& st) {
  const auto& s = stream();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, nullptr);  // keyed once; a nonce per packet
  std::vector<std::uint8_t> out(kShard);
  bench::ProcessCpu cpu;
  for (auto _ : st) {
    for (const auto& d : s.datagrams) {
      const auto f = static_cast<std::uint32_t>(d[4] | d[5] << 8 | d[6] << 16 | d[7] << 24);
      const auto p = static_cast<std::uint16_t>(d[2] | d[3] << 8);
      const auto nonce = crypto::gamestream::media_nonce(kIv, f, p);
      int n = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_DecryptUpdate(ctx, nullptr, &n, d.data(), 16);
      EVP_DecryptUpdate(ctx, out.data(), &n, d.data() + 16, kShard);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(d.data() + 16 + kShard));
      const int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &n);
      benchmark::DoNotOptimize(ok);
    }
  }
  cpu.report(st, static_cast<double>(st.iterations()) * kFrames, "frame", true);
  EVP_CIPHER_CTX_free(ctx);
}

constexpr std::size_t kBigData = 213, kBigParity = 43, kBigN = kBigData + kBigParity;

// The lost data shards of pattern `which`: `lost` of them, spread differently per pattern.
std::vector<std::uint8_t> big_present(std::size_t lost, std::size_t which) {
  std::vector<std::uint8_t> present(kBigN, 1);
  std::mt19937 rng(static_cast<std::uint32_t>(which * 131 + lost));
  for (std::size_t done = 0; done < lost;) {
    const auto i = rng() % kBigData;
    if (present[i]) present[i] = 0, ++done;
  }
  return present;
}

struct BigBlock {
  std::vector<std::uint8_t> full;  // every shard
  BigBlock() : full(kBigN * kShard) {
    std::mt19937 rng(9);
    for (std::size_t i = 0; i < kBigData * kShard; ++i) full[i] = static_cast<std::uint8_t>(rng());
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (std::size_t i = 0; i < kBigData; ++i) in.push_back(full.data() + i * kShard);
    for (std::size_t i = 0; i < kBigParity; ++i) out.push_back(full.data() + (kBigData + i) * kShard);
    crypto::fec::encode(kShard, kBigData, kBigParity, in.data(), out.data());
  }
};
const BigBlock& big() {
  static BigBlock b;
  return b;
}

// Args: lost data shards; patterns cycled (more than a thread keeps, so each block pays its
// inverse), or 1 (the same losses each block).
void BM_Reconstruct256(benchmark::State& st) {
  const auto lost = static_cast<std::size_t>(st.range(0)), patterns = static_cast<std::size_t>(st.range(1));
  std::vector<std::vector<std::uint8_t>> present;
  for (std::size_t i = 0; i < patterns; ++i) present.push_back(big_present(lost, i));
  auto block = big().full;
  for (std::size_t i = 0; i < kBigData; ++i)
    if (!present[0][i]) std::memset(block.data() + i * kShard, 0xA5, kShard);  // the first block must rebuild them
  std::size_t which = 0;
  bench::ProcessCpu cpu;
  for (auto _ : st) {
    const auto& p = present[which++ % patterns];
    if (crypto::fec::reconstruct(kShard, kBigData, kBigParity, block.data(), p.data()) != 0) st.SkipWithError("failed");
    benchmark::ClobberMemory();
  }
  cpu.report(st, static_cast<double>(st.iterations()), "block", true);
  if (block != big().full) st.SkipWithError("rebuilt shards differ");
}

// The decode rows of pattern 0 (the lost rows of the inverse of E over the shards used) as ISA-L
// tables, made once; ec_encode_data applies them to the same inputs.
void BM_IsalDecodeRows(benchmark::State& st) {
  const auto lost = static_cast<std::size_t>(st.range(0));
  const auto present = big_present(lost, 0);
  const auto e = crypto::fec::encoding_matrix(kBigData, kBigN);
  std::vector<std::size_t> used, missing;
  for (std::size_t i = 0; i < kBigN && used.size() < kBigData; ++i)
    if (present[i]) used.push_back(i);
  for (std::size_t i = 0; i < kBigData; ++i)
    if (!present[i]) missing.push_back(i);
  std::vector<unsigned char> sub(kBigData * kBigData), inv(kBigData * kBigData), rows, tables(kBigData * lost * 32);
  for (std::size_t r = 0; r < kBigData; ++r)
    for (std::size_t c = 0; c < kBigData; ++c) sub[r * kBigData + c] = e[used[r] * kBigData + c];
  gf_invert_matrix(sub.data(), inv.data(), static_cast<int>(kBigData));
  for (auto m : missing)
    rows.insert(rows.end(), inv.begin() + static_cast<std::ptrdiff_t>(m * kBigData),
                inv.begin() + static_cast<std::ptrdiff_t>((m + 1) * kBigData));
  ec_init_tables(static_cast<int>(kBigData), static_cast<int>(lost), rows.data(), tables.data());
  auto block = big().full;
  std::vector<unsigned char*> ins, outs;
  for (auto u : used) ins.push_back(block.data() + u * kShard);
  std::vector<std::uint8_t> out(lost * kShard);
  for (std::size_t i = 0; i < lost; ++i) outs.push_back(out.data() + i * kShard);
  bench::ProcessCpu cpu;
  for (auto _ : st) {
    ec_encode_data(static_cast<int>(kShard), static_cast<int>(kBigData), static_cast<int>(lost), tables.data(),
                   ins.data(), outs.data());
    benchmark::ClobberMemory();
  }
  cpu.report(st, static_cast<double>(st.iterations()), "block", true);
  for (std::size_t i = 0; i < lost; ++i)
    if (std::memcmp(outs[i], big().full.data() + missing[i] * kShard, kShard) != 0) st.SkipWithError("rows wrong");
}

BENCHMARK(BM_ClientReception)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reconstruct256)->Args({43, 16})->Args({43, 1})->Args({5, 16})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsalDecodeRows)->Arg(43)->Arg(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslOpenOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
