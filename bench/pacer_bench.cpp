// Pacer departure jitter: how far each datagram leaves from its own
// schedule (first departure + k datagram periods) at a constant bitrate.
// Reported as median, p99 and largest deviation in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/pacer.hpp"

namespace {

using namespace quorvel;

void BM_PacerJitter(benchmark::State& state) {
  const auto kbps = static_cast<std::uint32_t>(state.range(0));
  const double seconds = 3.0;
  for (auto _ : state) {
    auto clock = std::make_shared<clock::SharedClock>(clock::Reference::monotonic);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = chan::bounded<ts::Packets>(512);
    config::TsOutConfig cfg;
    cfg.transport_bitrate_kbps = kbps;
    std::mutex mutex;
    std::vector<std::uint64_t> departures;
    departures.reserve(static_cast<std::size_t>(kbps * 1000.0 / (1316 * 8) * seconds * 1.2));
    pacer::Pacer p(cfg, clock, ts::Muxer(ts::TsConfig{}), std::move(rx),
                   [&](std::vector<std::uint8_t>) {
                     const std::uint64_t now = clock->now_ns();
                     std::lock_guard lock(mutex);
                     departures.push_back(now);
                     return true;
                   },
                   stop);
    std::thread thread([&] { p.run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop->store(true);
    thread.join();
    tx.reset();

    const double period_ns = 1316.0 * 8 * 1e9 / (kbps * 1000.0);
    std::vector<double> deviation;
    for (std::size_t k = 0; k < departures.size(); ++k)
      deviation.push_back(std::abs(static_cast<double>(departures[k] - departures[0]) - k * period_ns) / 1000.0);
    std::sort(deviation.begin(), deviation.end());
    if (deviation.empty()) continue;
    state.counters["datagrams"] = static_cast<double>(deviation.size());
    state.counters["median_us"] = deviation[deviation.size() / 2];
    state.counters["p99_us"] = deviation[deviation.size() * 99 / 100];
    state.counters["max_us"] = deviation.back();
    state.SetLabel(p.stats()->snapshot().sched);
  }
}
BENCHMARK(BM_PacerJitter)->Arg(8'000)->Arg(50'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
