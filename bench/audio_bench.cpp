// Audio path speed, in seconds of 48 kHz stereo handled per second of CPU
// (the "audio_s_per_cpu_s" counter).
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/aenc.hpp"
#include "media/audio_proc.hpp"

namespace {

using namespace quorvel;

// Measures two separate CPU costs over the same generated second of sound: processing plus
// loudness metering, and AAC encoding. The input is built before each timed loop, so generating it
// is not counted, and it is fed in blocks of 1024 frames. The processor benchmark takes whole
// blocks only while the encoder one also pushes the short tail, so they work out their counters
// differently.
constexpr int kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kBlockFrames = 1024;

// One second of programme-like stereo: two tones over noise.
std::vector<std::int16_t> programme() {
  std::vector<std::int16_t> out(kRate * kChannels);
  std::uint32_t seed = 1;
  for (std::size_t f = 0; f < static_cast<std::size_t>(kRate); ++f) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const double t = static_cast<double>(f) / kRate;
      // Channel 0 carries 220 Hz and channel 1 330 Hz. The peaks add up to at most 0.4 + 0.1 = 0.5
      // of full scale, so the cast to 16 bits cannot overflow.
      const double v = 0.4 * std::sin(6.283185307179586 * (220.0 + 110.0 * c) * t) +
                       0.1 * (static_cast<int>(seed >> 16) - 32768) / 32768.0;
      out[f * kChannels + c] = static_cast<std::int16_t>(v * 32767);
    }
  }
  return out;
}

// Trim, four active bands and the compressor: the processor's heaviest use.
audio_proc::AudioProcessingConfig full_processing() {
  audio_proc::AudioProcessingConfig c;
  c.enabled = true;
  c.gain_db = -2.0;
  c.eq_enabled = true;
  for (auto& band : c.bands) {
    band.enabled = true;
    band.gain_db = 3.0;
  }
  c.compressor.enabled = true;
  return c;
}

void BM_ProcessorAndMeter(benchmark::State& state) {
  const auto input = programme();
  std::vector<std::int16_t> block(kBlockFrames * kChannels);
  audio_proc::AudioProcessor processor;
  processor.configure(full_processing());
  auto meter = audio_proc::LoudnessMeter::make(kRate, kChannels);
  for (auto _ : state) {
    for (std::size_t pos = 0; pos + block.size() <= input.size(); pos += block.size()) {
      // Work on a copy, so that every iteration starts from the same unprocessed samples.
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), block.size(), block.begin());
      processor.process_i16(block, kChannels, kRate);
      meter.push_i16(block, kChannels, kRate);
    }
    benchmark::DoNotOptimize(meter.read(processor.gain_reduction_db()));
  }
  // The loop leaves out the tail: 96000 / 2048 samples gives 46 whole blocks, or 47104 frames,
  // about 0.981 s per iteration. The integer division has to come first to match that.
  const double seconds = static_cast<double>(input.size() / block.size() * kBlockFrames) / kRate;
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessorAndMeter)->Unit(benchmark::kMillisecond);

void BM_AacEncode(benchmark::State& state) {
  const auto input = programme();
  auto encoder = aenc::AacEncoder::make(kRate, kChannels, static_cast<std::uint32_t>(state.range(0)));
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().full().c_str());
    return;
  }
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < input.size(); pos += kBlockFrames * kChannels) {
      const auto n = std::min(kBlockFrames * kChannels, input.size() - pos);
      auto frames = encoder->push(std::span(input).subspan(pos, n));
      benchmark::DoNotOptimize(frames);
    }
  }
  // The last push of 1792 samples completes the second, so iterations equal seconds of audio.
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AacEncode)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
