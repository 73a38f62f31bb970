// Decoding and encoding costs of the hot messages: input events (one per pointer move),
// candidates and answers (per negotiation), and a large SDP.
#include <benchmark/benchmark.h>

#include <string>

#include "messages/json.h"
#include "messages/signaling.h"
#include "messages/streaming.h"

namespace {

void BM_DecodeMouseMove(benchmark::State& state) {
  const std::string text =
      R"({"type":"mouse","action":"move","x":1234,"y":567,"screenWidth":1920,"screenHeight":1080})";
  for (auto _ : state) benchmark::DoNotOptimize(streaming::decode_input_event(text));
}
BENCHMARK(BM_DecodeMouseMove);

void BM_DecodeIceCandidate(benchmark::State& state) {
  const std::string text =
      R"({"type":"IceCandidate","payload":{"target_id":"h","candidate":"candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host","sdp_mid":"0","sdp_m_line_index":0,"from_id":"v"}})";
  for (auto _ : state) benchmark::DoNotOptimize(signaling::decode_message(text));
}
BENCHMARK(BM_DecodeIceCandidate);

void BM_EncodeIceCandidate(benchmark::State& state) {
  signaling::SignalingMessage m =
      signaling::msg::IceCandidate{std::string("v"),
                                   "candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host",
                                   std::string("0"),
                                   uint16_t{0},
                                   {},
                                   {}};
  for (auto _ : state) benchmark::DoNotOptimize(signaling::encode_message(m));
}
BENCHMARK(BM_EncodeIceCandidate);

void BM_DecodeLargeSdp(benchmark::State& state) {
  std::string sdp;
  while (sdp.size() < 300 * 1024) sdp += "a=candidate:1 1 udp 2122260223 192.168.1.2 54321 typ host\r\n";
  const std::string text = signaling::encode_message(signaling::msg::SdpAnswer{{}, sdp, {}, std::string("v")});
  for (auto _ : state) benchmark::DoNotOptimize(signaling::decode_message(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLargeSdp);

void BM_ParseGenericValue(benchmark::State& state) {
  const std::string text =
      R"({"type":"clipboard","items":[{"mime":"text/plain","data":"hello world"},{"n":1.5e3,"ok":true,"k":[1,2,3]}]})";
  for (auto _ : state) benchmark::DoNotOptimize(messages::parse_json_value(text));
}
BENCHMARK(BM_ParseGenericValue);

}  // namespace
