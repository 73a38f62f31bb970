// The two per-packet paths of the GameStream client through NativeBridge beside direct calls of
// the same library exports, in one run: AES-GCM opening of 1,400-byte packets and the recovery
// of a 20 + 4 block with two data shards lost. Each benchmark reports the allocations per call
// (counted by the malloc below); after warm-up the bridge's are its result only. run.sh prints
// the wall-time ratios.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "crypto/fec.h"
#include "crypto/gcm.h"
#include "native_bridge.h"
#include "built_paths.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Every allocation of the process goes through these, Qt's included.
extern "C" void* malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

constexpr std::size_t kPacket = 1400;
constexpr int kData = 20, kParity = 4, kShard = 1400;

void* library() {
  static void* h = ::dlopen(VELMORA_NATIVE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  return h;
}

app::NativeBridge& bridge() {
  static app::NativeBridge* b = [] {
    auto* made = new app::NativeBridge(QString::fromUtf8(VELMORA_NATIVE_LIB_PATH));
    made->initializeCryptoOnly();
    return made;
  }();
  return *b;
}

struct Sealed {
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(16, 7), iv = std::vector<std::uint8_t>(12, 9),
                            aad = std::vector<std::uint8_t>(16, 3), sealed;
  Sealed() {
    std::vector<std::uint8_t> plain(kPacket, 0x5a);
    sealed.resize(kPacket + 16);
    crypto::gcm128_seal(key.data(), iv.data(), aad.data(), aad.size(), plain.data(), plain.size(), sealed.data());
  }
};

void report(benchmark::State& st, std::uint64_t before) {
  st.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(st.iterations()));
}

void BM_GcmDirect(benchmark::State& st) {
  using Fn = std::int32_t (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::intptr_t,
                              const std::uint8_t*, std::intptr_t, std::uint8_t*);
  auto open = reinterpret_cast<Fn>(::dlsym(library(), "velmora_gcm128_decrypt"));
  Sealed s;
  std::vector<std::uint8_t> out(kPacket);
  std::uint64_t before = g_allocations.load();
  for (auto _ : st) {
    std::int32_t n = open(s.key.data(), s.iv.data(), s.aad.data(), static_cast<std::intptr_t>(s.aad.size()),
                          s.sealed.data(), static_cast<std::intptr_t>(s.sealed.size()), out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  report(st, before);
}

void BM_GcmBridge(benchmark::State& st) {
  Sealed s;
  auto view = [](const std::vector<std::uint8_t>& v) { return QByteArrayView(v.data(), static_cast<qsizetype>(v.size())); };
  QByteArrayView aad = view(s.aad), sealed = view(s.sealed), key = view(s.key), iv = view(s.iv);
  (void)bridge().gcm128Decrypt(aad, sealed, key, iv);  // warm-up
  std::uint64_t before = g_allocations.load();
  for (auto _ : st) {
    auto plain = bridge().gcm128Decrypt(aad, sealed, key, iv);
    benchmark::DoNotOptimize(plain);
  }
  report(st, before);
}

struct Block {
  std::vector<std::uint8_t> data, present;
  QList<std::optional<QByteArray>> shards;
  Block() {
    std::mt19937 rng(3);
    data.resize(std::size_t(kData + kParity) * kShard);
    for (std::size_t i = 0; i < std::size_t(kData) * kShard; ++i) data[i] = static_cast<std::uint8_t>(rng());
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (int i = 0; i < kData; ++i) in.push_back(&data[std::size_t(i) * kShard]);
    for (int i = 0; i < kParity; ++i) out.push_back(&data[std::size_t(kData + i) * kShard]);
    crypto::fec::encode(kShard, kData, kParity, in.data(), out.data());
    present.assign(kData + kParity, 1);
    present[2] = present[11] = 0;  // two data shards lost
    for (int i = 0; i < kData + kParity; ++i) {
      if (present[i]) shards.append(QByteArray(reinterpret_cast<const char*>(&data[std::size_t(i) * kShard]), kShard));
      else shards.append(std::nullopt);
    }
  }
};

void BM_FecDirect(benchmark::State& st) {
  using Fn = std::int32_t (*)(std::intptr_t, std::intptr_t, std::intptr_t, std::uint8_t*, const std::uint8_t*);
  auto rebuild = reinterpret_cast<Fn>(::dlsym(library(), "velmora_fec_reconstruct"));
  Block b;
  std::uint64_t before = g_allocations.load();
  for (auto _ : st) {
    std::int32_t r = rebuild(kShard, kData, kParity, b.data.data(), b.present.data());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  report(st, before);
}

void BM_FecBridge(benchmark::State& st) {
  Block b;
  (void)bridge().fecReconstruct(kData, kParity, kShard, b.shards);  // warm-up: the scratch grows once
  std::uint64_t before = g_allocations.load();
  for (auto _ : st) {
    auto out = bridge().fecReconstruct(kData, kParity, kShard, b.shards);
    benchmark::DoNotOptimize(out);
  }
  report(st, before);
}

BENCHMARK(BM_GcmDirect);
BENCHMARK(BM_GcmBridge);
BENCHMARK(BM_FecDirect);
BENCHMARK(BM_FecBridge);

}  // namespace
