// Pacing on this machine, each figure beside the machine's own baseline.
//
// BM_PacerJitter: how far each datagram leaves the pacer from its own
// schedule (first departure + k datagram periods) at a constant bitrate.
// BM_SenderJitter: the same stream carried on by the SRT sender to a libsrt
// receiver on loopback; each datagram that holds a PCR is paired with the
// source time libsrt gives it (the moment the "srt" thread handed it over,
// which the receiver's TSBPD reproduces), a straight line is fitted through
// (PCR, source time) and the deviations from it are the sender's PCR jitter.
// Run with the "srt" thread as the sender starts it (raised, /1) and, for
// comparison, as a plain thread (/0), the way it ran before it was raised.
//
// Baseline: for the whole of each run a real-time thread (raised like the
// pacer) sleeps to absolute deadlines at the same period (clock_nanosleep,
// TIMER_ABSTIME) and its wake-ups are measured the same way; "x_machine" is
// our p99 over the machine's p99. Deviations are magnitudes, in
// microseconds: median, p99 and largest.
//
// For figures under load, start it beside a load, for example one pinned
// `yes` per core: for c in $(seq 0 7); do taskset -c $c yes >/dev/null & done
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <srt/srt.h>

#include "base/prio.hpp"
#include "media/pacer.hpp"
#include "srt/srt_out.hpp"
#include "srt/srt_sock.hpp"
#include "support/pcr_fit.hpp"
#include "support/wake_baseline.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

using test::schedule_deviations;
using test::spread;
using test::Spread;

// The machine's baseline: a real-time thread (raised like the pacer) waking
// at absolute deadlines every `period_ns` until finished.
struct Baseline : test::WakeBaseline {
  explicit Baseline(double period_ns) : WakeBaseline(period_ns, [] { (void)prio::raise_thread_realtime(); }) {}
};

void report(benchmark::State& state, const Spread& ours, const Spread& machine) {
  state.counters["median_us"] = ours.median_us;
  state.counters["p99_us"] = ours.p99_us;
  state.counters["max_us"] = ours.max_us;
  state.counters["machine_p99_us"] = machine.p99_us;
  state.counters["machine_max_us"] = machine.max_us;
  state.counters["x_machine"] = machine.p99_us > 0 ? ours.p99_us / machine.p99_us : 0.0;
}

double period_ns(std::uint32_t kbps) { return 1316.0 * 8 * 1e9 / (kbps * 1000.0); }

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
    Baseline machine(period_ns(kbps));
    std::thread thread([&] { p.run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop->store(true);
    thread.join();
    const Spread baseline = machine.finish();
    tx.reset();
    if (departures.empty()) continue;
    state.counters["datagrams"] = static_cast<double>(departures.size());
    report(state, spread(schedule_deviations(departures, period_ns(kbps))), baseline);
    state.SetLabel(p.stats()->snapshot().sched);
  }
}
BENCHMARK(BM_PacerJitter)->Arg(8'000)->Arg(50'000)->Iterations(1)->Unit(benchmark::kSecond);

// A libsrt listener on loopback that notes (PCR, source time) for every
// datagram holding a PCR.
class SrtReceiver {
 public:
  SrtReceiver() {
    srt_sock::startup_once();
    listener_ = srt_create_socket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    srt_bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int length = sizeof a;
    srt_getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    srt_listen(listener_, 1);
    thread_ = std::thread([this] { run(); });
  }
  ~SrtReceiver() { finish(); }

  std::uint16_t port() const { return port_; }
  const std::vector<std::pair<double, double>>& finish() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
      srt_close(listener_);
    }
    return points_;
  }

 private:
  void run() {
    const int timeout_ms = 100;
    srt_setsockflag(listener_, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    SRTSOCKET s = SRT_INVALID_SOCK;
    while (!stop_.load() && s == SRT_INVALID_SOCK) {
      sockaddr_storage peer{};
      int length = sizeof peer;
      s = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
    }
    if (s == SRT_INVALID_SOCK) return;
    srt_setsockflag(s, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    std::vector<char> buf(1500);
    while (!stop_.load()) {
      SRT_MSGCTRL ctrl = srt_msgctrl_default;
      const int n = srt_recvmsg2(s, buf.data(), static_cast<int>(buf.size()), &ctrl);
      if (n <= 0) continue;
      const auto pcr = test::first_pcr(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
      if (pcr && ctrl.srctime > 0) points_.emplace_back(static_cast<double>(*pcr) / 27e6, static_cast<double>(ctrl.srctime) / 1e6);
    }
    srt_close(s);
  }

  SRTSOCKET listener_ = SRT_INVALID_SOCK;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::pair<double, double>> points_;  // (PCR s, source time s)
};

void BM_SenderJitter(benchmark::State& state) {
  const bool raised = state.range(0) != 0;
  constexpr std::uint32_t kKbps = 8'000;
  const double seconds = 10.0;
  for (auto _ : state) {
    SrtReceiver receiver;
    config::SrtConfig srt;
    srt.mode = "caller";
    srt.host = "127.0.0.1";
    srt.port = receiver.port();
    srt.latency_ms = 120;

    // The sender as the encoder starts it, or its task on a plain thread.
    std::unique_ptr<srt_out::SrtSender> sender;
    std::shared_ptr<srt_out::SharedStats> stats;
    std::thread plain;
    std::atomic<bool> plain_stop{false};
    chan::Sender<srt_out::Datagram> datagrams;
    std::string sched = "plain thread";
    if (raised) {
      auto started = srt_out::SrtSender::start(srt);
      if (!started) {
        state.SkipWithError(started.error().full().c_str());
        return;
      }
      sender = std::move(*started);
      datagrams = sender->take_sender();
      stats = sender->stats();
      sched = sender->sched();
    } else {
      auto [tx, rx] = chan::bounded<srt_out::Datagram>(srt_out::kQueueCapacity);
      datagrams = std::move(tx);
      stats = std::make_shared<srt_out::SharedStats>();
      plain = std::thread([&, rx = std::move(rx)]() mutable { srt_out::run(srt, rx, *stats, plain_stop); });
    }
    const auto connect_by = std::chrono::steady_clock::now() + 5s;
    while (!stats->snapshot().connected && std::chrono::steady_clock::now() < connect_by) std::this_thread::sleep_for(10ms);

    auto clock = std::make_shared<clock::SharedClock>(clock::Reference::monotonic);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = chan::bounded<ts::Packets>(512);
    config::TsOutConfig cfg;
    cfg.transport_bitrate_kbps = kKbps;
    cfg.pcr_interval_ms = 10;  // more samples; the timing is the same
    // One video packet anchors the timeline; the pacer then writes PCRs on
    // its own.
    ts::Packets first;
    first.data.assign(188, 0xFF);
    first.data[0] = 0x47;
    first.data[1] = 0x41;
    first.data[2] = 0x00;
    first.data[3] = 0x10;
    first.time_90k = 324'000'000;
    first.video = true;
    first.keyframe = true;
    (void)tx.try_send(std::move(first));
    pacer::Pacer p(cfg, clock, ts::Muxer(ts::TsConfig{}), std::move(rx),
                   [&](std::vector<std::uint8_t> d) { return datagrams.try_send(std::move(d)); }, stop);
    Baseline machine(period_ns(kKbps));
    std::thread pacing([&] { p.run(); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop->store(true);
    pacing.join();
    const Spread baseline = machine.finish();
    tx.reset();
    datagrams.reset();
    if (sender) sender->stop();
    plain_stop.store(true);
    if (plain.joinable()) plain.join();
    const auto& points = receiver.finish();
    state.counters["pcrs"] = static_cast<double>(points.size());
    std::vector<double> us = test::line_deviations(points);
    for (double& d : us) d *= 1e6;
    report(state, spread(std::move(us)), baseline);
    state.SetLabel("srt " + sched);
  }
}
BENCHMARK(BM_SenderJitter)->ArgName("raised")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
