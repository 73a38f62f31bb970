// Broadcast of a shared frame pointer: the per-frame fan-out from an encoder to its viewers.
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "../common/process_cpu.h"

namespace {

struct Frame {
  std::array<unsigned char, 64> header{};
};
using FramePtr = std::shared_ptr<const Frame>;

// Send and receive on the caller's thread: the cost of the channel itself.
void BM_BroadcastSendTryRecv(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  auto [tx, first] = runtime::broadcast::channel<FramePtr>(16);
  std::vector<runtime::broadcast::Receiver<FramePtr>> rxs;
  rxs.push_back(std::move(first));
  for (std::size_t i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());
  auto frame = std::make_shared<const Frame>();
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    (void)tx.send(frame);
    for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
  }
  cpu.report(state, double(state.iterations()), "frame", true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendTryRecv)->Arg(1)->Arg(4);

runtime::Task<void> drain(runtime::broadcast::Receiver<FramePtr> rx, std::atomic<long>* got) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed) co_return;
    if (r.ok()) got->fetch_add(1, std::memory_order_relaxed);
  }
}

runtime::Task<void> pump(runtime::broadcast::Sender<FramePtr> tx, long n) {
  auto frame = std::make_shared<const Frame>();
  for (long i = 0; i < n; ++i) {
    (void)tx.send(frame);
    if (i % 8 == 7) co_await runtime::yield_now();  // lets the receiver tasks keep up
  }
}

// Receiver tasks parked on the channel and woken per frame, across worker threads.
void BM_BroadcastTaskFanout(benchmark::State& state) {
  const auto receivers = static_cast<int>(state.range(0));
  constexpr long kFrames = 4096;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  long received = 0;
  bench::ProcessCpu cpu;  // the run time's worker threads included
  for (auto _ : state) {
    auto [tx, first] = runtime::broadcast::channel<FramePtr>(64);
    std::atomic<long> got{0};
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int i = 1; i < receivers; ++i) tasks.push_back(rt.spawn(drain(tx.subscribe(), &got)));
    tasks.push_back(rt.spawn(drain(std::move(first), &got)));
    rt.block_on(pump(std::move(tx), kFrames));
    for (auto& t : tasks) (void)rt.block_on(t.join());
    received += got.load();
  }
  cpu.report(state, double(state.iterations() * kFrames), "frame", true);
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(received) /
                                                   (static_cast<double>(state.iterations()) * kFrames * receivers));
}
BENCHMARK(BM_BroadcastTaskFanout)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
