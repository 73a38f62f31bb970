// The sending path of a local track: one encoded sample packetized and pushed through the
// outgoing chain, per frame of a stream. The transport end counts bytes instead of sending.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../common/process_cpu.h"
#include "core.h"

namespace {

using namespace rtc;

struct CountingWriter : RtpWriter {
  std::size_t bytes = 0;
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
    bytes += p.header.marshal_size() + p.payload_bytes().size();
    return p.payload_bytes().size();
  }
};

// An Annex-B access unit: a small parameter NAL and one slice of the given size.
std::vector<std::uint8_t> access_unit(std::size_t slice) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x65};
  for (std::size_t i = 0; i < slice; ++i) au.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return au;
}

void BM_WriteH264Sample(benchmark::State& state) {
  TrackLocalStaticSample track({kMimeTypeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen");
  track.core()->head->bind(std::make_shared<CountingWriter>(), 125, 1234);
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  Sample s{au, {}, std::chrono::milliseconds(16)};
  bench::ProcessCpu cpu;
  for (auto _ : state) benchmark::DoNotOptimize(track.write_sample(s));
  cpu.report(state, double(state.iterations()), "sample", true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_WriteH264Sample)->Arg(1000)->Arg(60000);

// The reference for the send path: one plain copy of the same access unit.
void BM_MemcpySample(benchmark::State& state) {
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> dst(au.size());
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    std::memcpy(dst.data(), au.data(), au.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  cpu.report(state, double(state.iterations()), "sample", true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_MemcpySample)->Arg(1000)->Arg(60000);

void BM_WriteOpusSample(benchmark::State& state) {
  TrackLocalStaticSample track({kMimeTypeOpus, 48000, 2, "", {}}, "audio", "screen");
  track.core()->head->bind(std::make_shared<CountingWriter>(), 111, 99);
  const std::vector<std::uint8_t> packet(160, 0x5a);
  Sample s{packet, {}, std::chrono::milliseconds(20)};
  bench::ProcessCpu cpu;
  for (auto _ : state) benchmark::DoNotOptimize(track.write_sample(s));
  cpu.report(state, double(state.iterations()), "sample", true);
}
BENCHMARK(BM_WriteOpusSample);

}  // namespace
