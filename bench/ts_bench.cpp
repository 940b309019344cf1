// Multiplexer throughput: transport stream bytes written per second on one
// core, for video access units of a few sizes and for ADTS audio frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "media/ts.hpp"

namespace {

using namespace quorvel;

// Builds a start code (00 00 00 01), one header byte and filler. `bytes` must be at least 5,
// because the indices are written unchecked. The 0x5A filler holds no zeros, so no second start
// code can appear in it.
std::vector<std::uint8_t> access_unit(std::size_t bytes) {
  std::vector<std::uint8_t> au(bytes, 0x5A);
  au[0] = 0;
  au[1] = 0;
  au[2] = 0;
  au[3] = 1;
  au[4] = 0x41;
  return au;
}

void BM_MuxVideo(benchmark::State& state) {
  ts::Muxer mux{ts::TsConfig{}};
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  std::uint64_t t = 324'000'000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Both times move on 3600 ticks per pass, 40 ms on the 90 kHz transport stream clock, so one
    // long-lived muxer sees a steady 25 fps stream.
    const ts::Packets out = mux.video(au, t + 3600, t, false);
    benchmark::DoNotOptimize(out.data.data());
    bytes += out.data.size();
    t += 3600;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));  // TS bytes out
}
BENCHMARK(BM_MuxVideo)->Arg(2'000)->Arg(40'000)->Arg(100'000)->Arg(150'000)->Arg(250'000);

void BM_MuxAudio(benchmark::State& state) {
  ts::Muxer mux{ts::TsConfig{}};
  const std::vector<std::uint8_t> frame(400, 0x21);
  std::uint64_t t = 324'000'000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const ts::Packets out = mux.audio(frame, t);
    benchmark::DoNotOptimize(out.data.data());
    bytes += out.data.size();
    // One 1024-sample AAC frame at 48 kHz: 1024 * 90000 / 48000 = 1920 ticks.
    t += 1920;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MuxAudio);

void BM_PsiPackets(benchmark::State& state) {
  ts::Muxer mux{ts::TsConfig{}};
  for (auto _ : state) benchmark::DoNotOptimize(mux.psi_packets());
  // Bytes are computed, not measured: 3 packets of 188 make 564 per call. Update the 3 if
  // psi_packets() returns a different number.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * 188);
}
BENCHMARK(BM_PsiPackets);

}  // namespace
