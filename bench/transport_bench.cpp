// The transport's cost per channel: CHANNELS encoder transports at the
// 1080p30 defaults (8,000 kbit/s constant bitrate, a 6 Mbit/s video feed of
// 30 pictures a second), each a pacer feeding the SRT sender as the encoder
// wires them, with one SRT caller per channel in another process (this
// program again, "--receive"). First, what they are measured against: a
// raw sender, one thread a channel waking every 8 ms on an absolute
// schedule and sending with send() on a UDP socket the datagrams due by
// then (the same 1316 bytes, as many a second as a channel's transport).
// Beside it the same pacers hand the same datagrams to raw UDP sends, and
// last one thread sends that many datagrams a second with send() alone.
//
// Prints per channel, over the measured seconds, the cores used (user and
// system) by the pacer, the "srt" thread and libsrt's threads (send queue,
// receive queue, others), and their wake-ups a second (context switches);
// the SRT series runs twice, the pacers handing over a datagram at a time
// to the sender's queue and, as the encoder wires them, sending groups on
// their own threads straight to the connection, each datagram with its due
// time; each of these series, and the pacers to raw UDP, also prints its
// cores and wake-ups a second over the raw 8 ms sender's;
// then the receivers' figures: datagrams a second, datagrams of another size
// than 1316 bytes, the rate received against the configured one, and the
// first channel's PCR against its arrival at the receiver (each datagram's
// time on the stream's clock, its PCR less the packets ahead of the PCR's;
// the deviation from the straight line through them: median, p99,
// largest); through SRT also its PCR against the source time libsrt gives
// the message (the schedule the receiver's timed playout delivers by); and
// the receiving process's own timed wake-ups over the same seconds (a
// thread at the receivers' priority sleeping to a deadline every datagram
// period: the machine's floor under any arrival figure), with the load
// average.
//
//   transport_bench [SECONDS [CHANNELS]]
// SECONDS (default 10) is the measured time of each series, CHANNELS
// (default 4) the transports that run at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <srt/srt.h>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "media/pacer.hpp"
#include "srt/srt_out.hpp"
#include "support/pcr_fit.hpp"
#include "support/task_cpu.hpp"
#include "support/wake_baseline.hpp"
#include "support/test_util.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTransportKbps = 8'000;
constexpr std::uint32_t kVideoKbps = 6'000;
constexpr int kRate = 30;
// The raw sender's period, and its own settling before the measured
// seconds (no connection to make, no playout to move).
constexpr auto kRawPeriod = std::chrono::milliseconds(8);
constexpr double kRawSettleS = 2.0;
// Connection, join mark, steady state. A libsrt receiver moves its playout
// once, after its first thousand acknowledgements (about 10 s after it
// connects), by a couple of milliseconds whatever the sender does (seen with
// bare libsrt and source times exact to the microsecond); the window opens
// after that step, so the figures measure the sending and not the step.
constexpr double kSettleS = 12.0;

double datagrams_per_second() { return kTransportKbps * 1000.0 / (pacer::kDatagramSize * 8.0); }

// ---- The receiving process ------------------------------------------------

struct Received {
  std::uint64_t datagrams = 0, bytes = 0, odd = 0;
  Clock::time_point first{}, last{};
  std::vector<std::pair<double, double>> pcr_arrival;  // (PCR s, arrival s)
  std::vector<std::pair<double, double>> pcr_source;   // (PCR s, libsrt's source time s)

  // `source_us`: the source time libsrt gave the message (0 for UDP).
  void note(Clock::time_point at, const std::uint8_t* d, std::size_t n, bool with_pcr, std::int64_t source_us = 0) {
    if (datagrams == 0) first = at;
    last = at;
    ++datagrams;
    bytes += n;
    if (n != pacer::kDatagramSize) ++odd;
    if (!with_pcr) return;
    if (const auto found = test::first_pcr_at(d, n)) {
      // The datagram's own time on the stream's clock: its PCR less the
      // packets ahead of the PCR's at the constant rate, so the figure
      // measures the datagram and not where in it the PCR fell.
      const double pcr_s = static_cast<double>(found->pcr) / 27e6 -
                           static_cast<double>(found->packet) * ts::kPacketSize * 8 / (kTransportKbps * 1000.0);
      pcr_arrival.emplace_back(pcr_s, std::chrono::duration<double>(at.time_since_epoch()).count());
      if (source_us > 0) pcr_source.emplace_back(pcr_s, static_cast<double>(source_us) / 1e6);
    }
  }
};

// Median, p99 and largest deviation from the line through the points, in
// microseconds; -1 each when there are none.
test::Spread deviations_us(const std::vector<std::pair<double, double>>& points) {
  std::vector<double> us = test::line_deviations(points);
  if (us.empty()) return {-1.0, -1.0, -1.0};
  for (double& d : us) d *= 1e6;
  return test::spread(std::move(us));
}

void print_received(const std::vector<Received>& all) {
  for (const Received& r : all) {
    const double span = std::chrono::duration<double>(r.last - r.first).count();
    const test::Spread arrival = deviations_us(r.pcr_arrival);
    const test::Spread source = deviations_us(r.pcr_source);
    std::printf("%llu %llu %.3f %.1f %.1f %.1f %.3f %.1f %.1f %.1f\n", static_cast<unsigned long long>(r.datagrams),
                static_cast<unsigned long long>(r.odd),
                span > 0 && r.datagrams > 1 ? static_cast<double>(r.bytes - r.bytes / r.datagrams) * 8 / span / 1000
                                            : 0.0,
                arrival.median_us, arrival.p99_us, arrival.max_us, span, source.median_us, source.p99_us,
                source.max_us);
  }
  std::fflush(stdout);
}

// SRT callers to each port, or UDP sockets bound to each; counts from
// `settle_s` for `seconds` and prints one line per port.
int receive(bool srt, double settle_s, double seconds, const std::vector<std::uint16_t>& ports) {
  const auto from = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settle_s));
  const auto until = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<Received> received(ports.size());
  std::vector<std::thread> readers;
  // The process's own timed wake-ups over the same seconds, at the
  // datagrams' period: the floor under any figure of arrival times here.
  const auto from_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count());  // steady = monotonic
  test::WakeBaseline machine(1e9 / datagrams_per_second(), {}, from_ns);
  if (srt) {
    // Bare libsrt callers reading as a plain receiver does: blocking, with
    // timed playout (TSBPD) at 200 ms; each message's source time is the
    // schedule the receiver plays it out by.
    srt_startup();
    std::vector<SRTSOCKET> sockets;
    for (std::uint16_t port : ports) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      SRTSOCKET s = SRT_INVALID_SOCK;
      for (int attempt = 0; attempt < 50; ++attempt) {
        s = srt_create_socket();
        const int latency = 200, timeout_ms = 100;
        srt_setsockflag(s, SRTO_LATENCY, &latency, sizeof latency);
        srt_setsockflag(s, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        if (srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != SRT_ERROR) break;
        srt_close(s);
        s = SRT_INVALID_SOCK;
        std::this_thread::sleep_for(50ms);
      }
      if (s == SRT_INVALID_SOCK) {
        std::fprintf(stderr, "srt connect to %u: %s\n", port, srt_getlasterror_str());
        return 1;
      }
      sockets.push_back(s);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      readers.emplace_back([&, i] {
        std::vector<std::uint8_t> buf(2048);
        while (Clock::now() < until) {
          SRT_MSGCTRL control = srt_msgctrl_default;
          const int n = srt_recvmsg2(sockets[i], reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()),
                                     &control);
          const auto at = Clock::now();
          if (n > 0 && at >= from && at < until)
            received[i].note(at, buf.data(), static_cast<std::size_t>(n), i == 0, control.srctime);
          else if (n == SRT_ERROR && srt_getsockstate(sockets[i]) != SRTS_CONNECTED)
            break;  // the connection ended (a time-out only comes round again)
        }
      });
    }
    for (auto& t : readers) t.join();
    for (SRTSOCKET s : sockets) srt_close(s);
    srt_cleanup();
  } else {
    std::vector<int> sockets;
    for (std::uint16_t port : ports) {
      const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int buffer = 8 << 20;
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "udp bind %u: %s\n", port, std::strerror(errno));
        return 1;
      }
      timeval tv{0, 100'000};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockets.push_back(s);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      readers.emplace_back([&, i] {
        std::vector<std::uint8_t> buf(2048);
        while (Clock::now() < until) {
          const ssize_t n = ::recv(sockets[i], buf.data(), buf.size(), 0);
          const auto at = Clock::now();
          if (n > 0 && at >= from && at < until) received[i].note(at, buf.data(), static_cast<std::size_t>(n), i == 0);
        }
      });
    }
    for (auto& t : readers) t.join();
    for (int s : sockets) ::close(s);
  }
  const test::Spread wakes = machine.finish();
  print_received(received);
  std::printf("wake %.1f %.1f %.1f\n", wakes.median_us, wakes.p99_us, wakes.max_us);
  std::fflush(stdout);
  return 0;
}

// ---- The sending process --------------------------------------------------

std::string group_of(const std::string& name) {
  if (name == "pacer") return "pacer";
  if (name == "srt") return "srt thread";
  if (name.rfind("SRT:SndQ", 0) == 0) return "libsrt send";
  if (name.rfind("SRT:RcvQ", 0) == 0) return "libsrt receive";
  if (name.rfind("SRT:", 0) == 0) return "libsrt other";
  if (name == "udp-send") return "send() alone";
  if (name == "raw-8ms") return "raw 8 ms sender";
  return "";
}

using test::Cost;

// What each group of this process's threads used between two samples.
std::map<std::string, Cost> costs(const std::map<int, test::TaskSample>& a, const std::map<int, test::TaskSample>& b,
                                  double seconds) {
  return test::costs(a, b, seconds, group_of);
}

// The receiving process started with its ports; its output read at the end.
class ReceiverProcess {
 public:
  ReceiverProcess(const std::string& self, bool srt, double seconds, const std::vector<std::uint16_t>& ports,
                  double settle_s = kSettleS) {
    std::string command = fmt::format("'{}' --receive {} {} {}", self, srt ? "srt" : "udp", settle_s, seconds);
    for (auto p : ports) command += fmt::format(" {}", p);
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~ReceiverProcess() { (void)finish(); }

  std::vector<std::string> finish() {
    std::vector<std::string> lines;
    if (pipe_ == nullptr) return lines;
    char line[512];
    while (std::fgets(line, sizeof line, pipe_) != nullptr) lines.emplace_back(line);
    ::pclose(pipe_);
    pipe_ = nullptr;
    return lines;
  }

 private:
  FILE* pipe_ = nullptr;
};

// A 1080p30 channel's video: 30 batches a second of 6 Mbit/s worth of
// packets on the video PID, timed like pictures, to every pacer.
class Feed {
 public:
  explicit Feed(std::vector<chan::Sender<ts::Packets>> queues) : queues_(std::move(queues)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Feed() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    const std::size_t packets = kVideoKbps * 1000 / 8 / kRate / ts::kPacketSize;
    std::uint8_t cc = 0;
    std::uint64_t time_90k = 324'000'000;
    auto next = Clock::now();
    for (std::uint64_t n = 0; !stop_.load(); ++n) {
      ts::Packets batch;
      batch.data.resize(packets * ts::kPacketSize, 0xA5);
      for (std::size_t i = 0; i < packets; ++i) {
        std::uint8_t* p = batch.data.data() + i * ts::kPacketSize;
        p[0] = 0x47;
        p[1] = static_cast<std::uint8_t>((i == 0 ? 0x40 : 0x00) | 0x01);  // PID 0x100
        p[2] = 0x00;
        p[3] = static_cast<std::uint8_t>(0x10 | (cc++ & 0x0F));
      }
      batch.time_90k = time_90k;
      batch.video = true;
      batch.keyframe = n % 30 == 0;
      time_90k += 90'000 / kRate;
      for (auto& q : queues_) {
        ts::Packets copy = batch;
        (void)q.try_send(std::move(copy));
      }
      next += std::chrono::microseconds(1'000'000 / kRate);
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<chan::Sender<ts::Packets>> queues_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int udp_socket_to(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// Cores to the nanosecond, with their user and system shares in clock ticks;
// with `raw` (the raw 8 ms sender's total) also the total over it. Gives
// the total.
Cost print_costs(const char* title, const std::map<std::string, Cost>& by_group, int channels,
                 const Cost* raw = nullptr) {
  std::printf("%s, per channel:\n", title);
  Cost total;
  for (const auto& [group, c] : by_group) {
    if (c.cores == 0 && c.wakes < 1) continue;
    std::printf("  %-15s %.4f cores (user %.4f, system %.4f)  %7.0f wake-ups/s\n", group.c_str(), c.cores / channels,
                c.user / channels, c.system / channels, c.wakes / channels);
    total.user += c.user;
    total.system += c.system;
    total.cores += c.cores;
    total.wakes += c.wakes;
  }
  std::printf("  %-15s %.4f cores (user %.4f, system %.4f)  %7.0f wake-ups/s  (%.1f us a datagram)\n", "total",
              total.cores / channels, total.user / channels, total.system / channels, total.wakes / channels,
              total.cores / channels / datagrams_per_second() * 1e6);
  if (raw != nullptr) {
    const auto over = [](double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : std::string("-"); };
    std::printf("  %-15s cores %s, wake-ups a second %s\n", "/ raw 8 ms", over(total.cores, raw->cores).c_str(),
                over(total.wakes, raw->wakes).c_str());
  }
  return total;
}

void print_receivers(const std::vector<std::string>& lines, int channels) {
  double lowest = 1e18, highest = 0;
  std::uint64_t odd = 0;
  int heard = 0;
  std::string first;
  std::string wakes;
  for (const auto& line : lines) {
    std::istringstream in(line);
    if (line.rfind("wake ", 0) == 0) {
      std::string word;
      double median = 0, p99 = 0, max = 0;
      if (in >> word >> median >> p99 >> max)
        wakes = fmt::format(
            "the receiving process's own timed wake-ups (a thread sleeping to a deadline every {:.0f} us): "
            "median {:.0f} us, p99 {:.0f} us, max {:.0f} us",
            1e6 / datagrams_per_second(), median, p99, max);
      continue;
    }
    std::uint64_t datagrams = 0, odd_sizes = 0;
    double kbps = 0, median = 0, p99 = 0, max = 0, span = 0, s_median = 0, s_p99 = 0, s_max = 0;
    if (!(in >> datagrams >> odd_sizes >> kbps >> median >> p99 >> max >> span >> s_median >> s_p99 >> s_max)) continue;
    if (heard == 0 && p99 >= 0)
      first = fmt::format("PCR against arrival (channel 1): median {:.0f} us, p99 {:.0f} us, max {:.0f} us", median, p99,
                          max);
    if (heard == 0 && s_p99 >= 0)
      first += fmt::format(
          "\n  PCR against libsrt's source time, the playout schedule (channel 1): median {:.0f} us, p99 {:.0f} us, "
          "max {:.0f} us",
          s_median, s_p99, s_max);
    ++heard;
    odd += odd_sizes;
    lowest = std::min(lowest, kbps);
    highest = std::max(highest, kbps);
  }
  std::printf("  receivers: %d of %d heard, datagrams not 1316 bytes: %llu, rate %.1f to %.1f kbit/s of %u\n", heard,
              channels, static_cast<unsigned long long>(odd), heard ? lowest : 0.0, highest, kTransportKbps);
  if (!first.empty()) std::printf("  %s\n", first.c_str());
  if (!wakes.empty()) std::printf("  %s\n", wakes.c_str());
}

using Sinks = std::variant<pacer::Sink, pacer::TimedSink>;

// The pacers of `channels` transports, each handing its datagrams to `sink_for(i)`.
struct Pacers {
  std::vector<std::unique_ptr<pacer::Pacer>> pacers;
  std::vector<std::thread> threads;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Feed> feed;

  Pacers(int channels, const std::function<Sinks(int)>& sink_for,
         const std::function<void(pacer::Pacer&, int)>& wire = {}) {
    auto clock = std::make_shared<clock::SharedClock>(clock::Reference::monotonic);
    std::vector<chan::Sender<ts::Packets>> feeds;
    for (int i = 0; i < channels; ++i) {
      auto [tx, rx] = chan::bounded<ts::Packets>(512);
      feeds.push_back(std::move(tx));
      config::TsOutConfig cfg;
      cfg.transport_bitrate_kbps = kTransportKbps;
      std::visit(
          [&](auto sink) {
            pacers.push_back(std::make_unique<pacer::Pacer>(cfg, clock, ts::Muxer(ts::TsConfig{}), std::move(rx),
                                                            std::move(sink), stop));
          },
          sink_for(i));
      if (wire) wire(*pacers.back(), i);
    }
    for (auto& p : pacers) {
      auto t = thread::spawn("pacer", [raw = p.get()] { raw->run(); });
      if (t) threads.push_back(std::move(*t));
    }
    feed = std::make_unique<Feed>(std::move(feeds));
  }
  ~Pacers() {
    feed.reset();
    stop->store(true);
    for (auto& t : threads) t.join();
  }
};

void measure(double seconds, std::map<std::string, Cost>& out, double settle_s = kSettleS) {
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  const auto a = test::sample_tasks();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto b = test::sample_tasks();
  out = costs(a, b, std::chrono::duration<double>(Clock::now() - t0).count());
}

// `grouped`: the pacers hand over as the encoder wires them, in groups with
// each datagram's due time; else one datagram at a time, at its time.
void srt_series(const std::string& self, double seconds, int channels, bool grouped, const Cost& raw) {
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<srt_out::SrtSender>> senders;
  std::vector<std::shared_ptr<chan::Sender<srt_out::Datagram>>> queues;  // a datagram at a time
  for (int i = 0; i < channels; ++i) {
    config::SrtConfig cfg;
    cfg.mode = "listener";
    cfg.host = "127.0.0.1";
    cfg.port = test::free_udp_port();
    cfg.latency_ms = 200;
    auto sender = srt_out::SrtSender::start(cfg, srt_out::Start::AtMark);
    if (!sender) {
      std::printf("SRT sender: %s\n", sender.error().full().c_str());
      return;
    }
    ports.push_back(cfg.port);
    if (!grouped) queues.push_back(std::make_shared<chan::Sender<srt_out::Datagram>>((*sender)->take_sender()));
    senders.push_back(std::move(*sender));
  }
  std::map<std::string, Cost> by_group;
  std::vector<std::string> lines;
  {
    ReceiverProcess receiver(self, true, seconds, ports);
    Pacers pacers(
        channels,
        [&](int i) -> Sinks {
          const auto k = static_cast<std::size_t>(i);
          if (grouped)
            return pacer::TimedSink([link = senders[k]->link()](std::vector<std::uint8_t> d, std::uint64_t late_ns) {
              return link->offer(srt_out::due(std::move(d), late_ns));
            });
          return pacer::Sink([q = queues[k]](std::vector<std::uint8_t> d) { return q->try_send(std::move(d)); });
        },
        [&](pacer::Pacer& p, int i) { p.send_tables_on_join(senders[static_cast<std::size_t>(i)]->connections()); });
    measure(seconds, by_group);
    lines = receiver.finish();
  }
  queues.clear();
  senders.clear();
  print_costs(grouped ? "SRT as the encoder sends (the pacer sends groups with due times on its own thread; "
                        "srt thread, libsrt)"
                      : "SRT a datagram at a time (pacer, srt thread, libsrt)",
              by_group, channels, &raw);
  print_receivers(lines, channels);
}

// UDP sockets, each connected to a port of its own on loopback.
struct UdpPorts {
  std::vector<std::uint16_t> ports;
  std::vector<int> sockets;

  explicit UdpPorts(int channels) {
    for (int i = 0; i < channels; ++i) {
      ports.push_back(test::free_udp_port());
      sockets.push_back(udp_socket_to(ports.back()));
    }
  }
  ~UdpPorts() {
    for (int s : sockets) ::close(s);
  }
  UdpPorts(const UdpPorts&) = delete;
  UdpPorts& operator=(const UdpPorts&) = delete;
};

// The raw sender: a thread a channel, waking every kRawPeriod on an
// absolute schedule and sending with send() the datagrams due by then (null
// TS packets, 1316 bytes, at the transport's rate), to a receiving process
// of UDP sockets. Gives its total cost.
Cost raw_series(const std::string& self, double seconds, int channels) {
  const UdpPorts udp(channels);
  std::map<std::string, Cost> by_group;
  std::vector<std::string> lines;
  {
    ReceiverProcess receiver(self, false, seconds, udp.ports, kRawSettleS);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int s : udp.sockets) {
      auto t = thread::spawn("raw-8ms", [&stop, s] {
        std::vector<std::uint8_t> d(pacer::kDatagramSize, 0xFF);
        for (std::size_t at = 0; at < d.size(); at += ts::kPacketSize) {
          d[at] = 0x47;
          d[at + 1] = 0x1F;
          d[at + 2] = 0xFF;
          d[at + 3] = 0x10;
        }
        const double per_period = datagrams_per_second() * std::chrono::duration<double>(kRawPeriod).count();
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        for (std::uint64_t k = 1; !stop.load(std::memory_order_relaxed); ++k) {
          std::this_thread::sleep_until(start + kRawPeriod * static_cast<std::int64_t>(k));
          const auto due = static_cast<std::uint64_t>(static_cast<double>(k) * per_period);
          for (; sent < due; ++sent) (void)::send(s, d.data(), d.size(), 0);
        }
      });
      if (t) threads.push_back(std::move(*t));
    }
    measure(seconds, by_group, kRawSettleS);
    lines = receiver.finish();
    stop.store(true);
    for (auto& t : threads) t.join();
  }
  const Cost total = print_costs("A raw sender waking every 8 ms (a thread a channel, send() on a UDP socket)",
                                 by_group, channels);
  print_receivers(lines, channels);
  return total;
}

void udp_series(const std::string& self, double seconds, int channels, const Cost& raw) {
  const UdpPorts udp(channels);
  const std::vector<std::uint16_t>& ports = udp.ports;
  const std::vector<int>& sockets = udp.sockets;
  std::map<std::string, Cost> by_group;
  std::vector<std::string> lines;
  {
    ReceiverProcess receiver(self, false, seconds, ports);
    Pacers pacers(channels, [&](int i) -> Sinks {
      return pacer::Sink([s = sockets[static_cast<std::size_t>(i)]](std::vector<std::uint8_t> d) {
        if (!d.empty()) (void)::send(s, d.data(), d.size(), 0);
        return true;
      });
    });
    measure(seconds, by_group);
    lines = receiver.finish();
  }
  print_costs("The same pacers to raw UDP sends", by_group, channels, &raw);
  print_receivers(lines, channels);

  // send() alone: one thread sends a second's datagrams of every channel
  // at once, once a second.
  std::map<std::string, Cost> alone;
  {
    std::atomic<bool> stop{false};
    auto sender = thread::spawn("udp-send", [&] {
      std::vector<std::uint8_t> d(pacer::kDatagramSize, 0xFF);
      const auto per_second = static_cast<int>(datagrams_per_second());
      auto next = Clock::now();
      while (!stop.load()) {
        for (int k = 0; k < per_second; ++k)
          for (int s : sockets) (void)::send(s, d.data(), d.size(), 0);
        next += 1s;
        std::this_thread::sleep_until(next);
      }
    });
    const auto a = test::sample_tasks();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto b = test::sample_tasks();
    alone = costs(a, b, std::chrono::duration<double>(Clock::now() - t0).count());
    stop.store(true);
    if (sender) sender->join();
  }
  print_costs("send() alone, the same datagrams a second", alone, channels);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--receive") {
    std::vector<std::uint16_t> ports;
    for (int i = 5; i < argc; ++i) ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
    return receive(std::string(argv[2]) == "srt", std::atof(argv[3]), std::atof(argv[4]), ports);
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int channels = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const std::string self = argv[0];
  std::printf("transport_bench: %d channels at %u kbit/s (%.0f datagrams/s each), %.0f s, load %s\n", channels,
              kTransportKbps, datagrams_per_second(), seconds, test::load_average().c_str());
  const Cost raw = raw_series(self, seconds, channels);
  srt_series(self, seconds, channels, false, raw);
  srt_series(self, seconds, channels, true, raw);
  udp_series(self, seconds, channels, raw);
  std::printf("load average at the end: %s\n", test::load_average().c_str());
  return 0;
}
