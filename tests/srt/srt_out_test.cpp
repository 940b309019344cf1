#include "srt/srt_out.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <srt/access_control.h>
#include <srt/srt.h>

#include "base/record.hpp"
#include "base/rise.hpp"
#include "media/pacer.hpp"
#include "media/ts.hpp"
#include "srt/srt_sock.hpp"
#include "support/log_capture.hpp"
#include "support/sched_util.hpp"
#include "support/ts_check.hpp"
#include "support/wake_baseline.hpp"

namespace quorvel::srt_out {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::free_udp_port;
using SteadyClock = std::chrono::steady_clock;
using test::Child;

// srt-live-transmit between an SRT URL and our UDP sink.
std::unique_ptr<Child> live_transmit(const std::string& srt_url, std::uint16_t udp_port) {
  return std::make_unique<Child>(std::vector<std::string>{
      "srt-live-transmit", "-q", "-a", "no", srt_url, "udp://127.0.0.1:" + std::to_string(udp_port)});
}

// Collects the UDP datagrams arriving on a loopback port.
class UdpSink {
 public:
  UdpSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    const int buffer = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    timeval tv{0, 100'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      while (!stop_.load()) {
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(buffer.begin(), buffer.begin() + n);
        arrivals_.push_back(SteadyClock::now());
      }
    });
  }
  ~UdpSink() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return datagrams_.size();
  }
  std::vector<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    return std::exchange(datagrams_, {});
  }
  std::vector<std::vector<std::uint8_t>> datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  // The datagrams with their arrival times, taken under one lock so the two
  // lists always match while the stream goes on arriving.
  struct Timed {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::vector<SteadyClock::time_point> arrivals;
  };
  Timed take_timed() {
    std::lock_guard lock(mutex_);
    return {std::exchange(datagrams_, {}), std::exchange(arrivals_, {})};
  }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::vector<SteadyClock::time_point> arrivals_;
};

// Pushes numbered datagrams every 2 ms into a sender's queue, or straight
// into its link on this thread as the encoder's pacer does.
class Feeder {
 public:
  explicit Feeder(chan::Sender<Datagram> tx)
      : Feeder([tx = std::make_shared<chan::Sender<Datagram>>(std::move(tx))](Datagram d) {
          return tx->try_send(std::move(d));
        }) {}
  explicit Feeder(std::shared_ptr<Link> link)
      : Feeder([link = std::move(link)](Datagram d) { return link->offer(std::move(d)); }) {}
  explicit Feeder(std::function<bool(Datagram)> offer) : offer_(std::move(offer)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Datagram d(1316, 0x47);
        const std::uint64_t seq = next_.load();
        std::memcpy(d.data() + 8, &seq, sizeof seq);
        offer_(std::move(d));
        next_.store(seq + 1);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Feeder() {
    stop_.store(true);
    thread_.join();
  }
  // The number the next datagram will carry.
  std::uint64_t next() const { return next_.load(); }

 private:
  std::function<bool(Datagram)> offer_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> next_{0};
  std::thread thread_;
};

std::uint64_t seq_of(const std::vector<std::uint8_t>& d) {
  std::uint64_t seq = 0;
  std::memcpy(&seq, d.data() + 8, sizeof seq);
  return seq;
}

config::SrtConfig caller(std::uint16_t port) {
  config::SrtConfig cfg;
  cfg.mode = "caller";
  cfg.host = "127.0.0.1";
  cfg.port = port;
  cfg.latency_ms = 120;
  return cfg;
}

// A latency that outlasts a busy machine's stalls: a sender or receiver held
// up for a few hundred ms then loses nothing as too late, so a gap or a
// packet out of order is the sender's own doing.
constexpr std::uint32_t kPatientLatencyMs = 1000;

// An srt-live-transmit listener on `port` at that latency, to our UDP sink.
std::unique_ptr<Child> patient_listener(std::uint16_t port, std::uint16_t udp_port) {
  return live_transmit("srt://:" + std::to_string(port) + "?mode=listener&latency=" +
                           std::to_string(kPatientLatencyMs),
                       udp_port);
}

config::SrtConfig patient_caller(std::uint16_t port) {
  config::SrtConfig cfg = caller(port);
  cfg.latency_ms = kPatientLatencyMs;
  return cfg;
}

config::SrtConfig listener(std::uint16_t port) {
  config::SrtConfig cfg = caller(port);
  cfg.mode = "listener";
  cfg.host.clear();
  return cfg;
}

std::unique_ptr<SrtSender> start(config::SrtConfig cfg) {
  auto sender = SrtSender::start(std::move(cfg));
  EXPECT_TRUE(sender.ok());
  return std::move(sender).value();
}

bool connected(SrtSender& s) { return s.stats()->snapshot().connected; }

TEST(HostPort, Ipv6LiteralsGetBrackets) {
  struct Row {
    const char* host;
    const char* text;
  };
  const Row rows[] = {{"127.0.0.1", "127.0.0.1:9001"}, {"::1", "[::1]:9001"}, {"fe80::1%eth0", "[fe80::1%eth0]:9001"},
                      {"[::1]", "[::1]:9001"},         {"encoder.local", "encoder.local:9001"}};
  for (const Row& row : rows) EXPECT_EQ(host_port(row.host, 9001), row.text);
}

TEST(SrtSender, CallerToSrtLiveTransmitCarriesEveryDatagramInOrder) {
  UdpSink udp;
  const std::uint16_t port = free_udp_port();
  auto peer = patient_listener(port, udp.port());
  config::SrtConfig cfg = patient_caller(port);
  cfg.host = "  127.0.0.1 ";  // trimmed before connecting
  auto sender = start(cfg);
  ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s)) << sender->stats()->snapshot().last_error;
  Feeder feeder(sender->take_sender());
  ASSERT_TRUE(eventually([&] { return udp.count() >= 300; }, 10s));
  ASSERT_TRUE(eventually([&] { return sender->stats()->snapshot().bytes_sent > 0; }, 3s));
  const auto got = udp.datagrams();
  for (std::size_t i = 1; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 1316u);
    ASSERT_EQ(seq_of(got[i]), seq_of(got[i - 1]) + 1) << "at " << i;
  }
  const SrtStats s = sender->stats()->snapshot();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.peer, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s.rtt_ms, -1.0);
  EXPECT_GT(s.packets_sent, 0u);
  EXPECT_GT(s.send_mbps, 1.0);  // 1316 bytes every ~2 ms
  EXPECT_EQ(s.reconnects, 0u);
  EXPECT_TRUE(s.last_error.empty());

  // The statistics record and its JSON names.
  const auto doc = record::to_value(s);
  for (const char* key : {"connected", "peer", "rtt_ms", "send_mbps", "packets_sent", "packets_lost",
                          "packets_retransmitted", "packets_dropped", "flight", "buffered_ms",
                          "reconnects", "last_error", "bytes_sent"})
    EXPECT_TRUE(doc.contains(key)) << key;
}

// Datagrams handed over at once with due times 5 ms apart reach a libsrt
// receiver with source times 5 ms apart, which its TSBPD plays them out
// by. A due time before the connection, or before the one sent last, goes
// out at the later time, and the connection stays up.
TEST(SrtSender, DueTimesBecomeTheSourceTimesTheReceiverPlaysOutBy) {
  srt_sock::startup_once();
  const SRTSOCKET listening = srt_create_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(srt_bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), SRT_ERROR);
  int length = sizeof a;
  srt_getsockname(listening, reinterpret_cast<sockaddr*>(&a), &length);
  const int latency_ms = static_cast<int>(kPatientLatencyMs);
  srt_setsockflag(listening, SRTO_LATENCY, &latency_ms, sizeof latency_ms);
  ASSERT_NE(srt_listen(listening, 1), SRT_ERROR);
  const int timeout_ms = 200;
  srt_setsockflag(listening, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);

  // At a latency whose half outlasts any delay a busy machine puts between
  // handing a datagram over and sending it: none of seq 1 to 10 is stamped
  // later than its due time.
  auto sender = start(patient_caller(ntohs(a.sin_port)));
  SRTSOCKET peer = SRT_INVALID_SOCK;
  for (int i = 0; i < 50 && peer == SRT_INVALID_SOCK; ++i) {
    sockaddr_storage from{};
    int from_length = sizeof from;
    peer = srt_accept(listening, reinterpret_cast<sockaddr*>(&from), &from_length);
  }
  ASSERT_NE(peer, SRT_INVALID_SOCK);
  srt_setsockflag(peer, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s));
  std::this_thread::sleep_for(300ms);  // the due times below come after the connection

  // seq 0: due long before the connection; 1..10: 5 ms apart in the last
  // 55 ms (well within half the latency); 11: due with 5, before the one
  // sent last.
  const std::int64_t now = srt_time_now();
  const auto numbered = [](std::uint64_t seq, std::int64_t due_us) {
    Datagram d(1316, 0x47);
    std::memcpy(d.data() + 8, &seq, sizeof seq);
    d.due_us = due_us;
    return d;
  };
  auto tx = sender->take_sender();
  ASSERT_TRUE(tx.try_send(numbered(0, 1)));
  for (std::uint64_t k = 1; k <= 10; ++k)
    ASSERT_TRUE(tx.try_send(numbered(k, now - 55'000 + static_cast<std::int64_t>(k) * 5'000)));
  ASSERT_TRUE(tx.try_send(numbered(11, now - 55'000 + 5 * 5'000)));
  // seq 12: handed over after a stall, due a second ago, twice half the
  // latency: it is stamped at most half a latency late, so the receiver
  // plays it rather than dropping it as too late.
  std::this_thread::sleep_for(1s);
  const std::int64_t stalled = srt_time_now();
  ASSERT_TRUE(tx.try_send(numbered(12, now - 55'000 + 11 * 5'000)));

  std::vector<std::int64_t> source(13, 0);
  std::size_t got = 0;
  std::vector<std::uint8_t> buffer(1500);
  for (int tries = 0; tries < 50 && got < source.size(); ++tries) {
    SRT_MSGCTRL control = srt_msgctrl_default;
    const int n = srt_recvmsg2(peer, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), &control);
    if (n <= 0) continue;
    ASSERT_EQ(n, 1316);
    const std::uint64_t seq = seq_of(buffer);
    ASSERT_EQ(seq, got) << "in order";
    source[seq] = control.srctime;
    ++got;
  }
  ASSERT_EQ(got, source.size());
  for (std::size_t k = 2; k <= 10; ++k)
    EXPECT_NEAR(static_cast<double>(source[k] - source[1]), (static_cast<double>(k) - 1) * 5'000, 100) << k;
  EXPECT_LE(source[0], source[1]);
  EXPECT_GE(source[11], source[10]);
  // The receiver gives source times on its own clock, a constant apart from
  // ours: against seq 10's, due 5 ms before `now`, seq 12 is stamped no
  // earlier than half a latency before it was handed over.
  EXPECT_GE(source[12] - source[10], stalled - now - static_cast<std::int64_t>(kPatientLatencyMs) * 1000 / 2);
  const SrtStats stats = sender->stats()->snapshot();
  EXPECT_TRUE(stats.connected);
  EXPECT_EQ(stats.reconnects, 0u);
  EXPECT_TRUE(stats.last_error.empty()) << stats.last_error;
  srt_close(peer);
  srt_close(listening);
}

TEST(SrtSender, ListenerWithPassphraseAndKeyLength) {
  UdpSink udp;
  const std::uint16_t port = free_udp_port();
  config::SrtConfig cfg = listener(port);
  cfg.passphrase = "correct-horse-battery";
  cfg.key_len = 24;
  cfg.stream_id = "ignored by a listener";
  auto sender = start(cfg);
  std::this_thread::sleep_for(200ms);
  auto peer = live_transmit("srt://127.0.0.1:" + std::to_string(port) +
                                "?mode=caller&latency=120&passphrase=correct-horse-battery&pbkeylen=24",
                            udp.port());
  ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s)) << sender->stats()->snapshot().last_error;
  Feeder feeder(sender->take_sender());
  ASSERT_TRUE(eventually([&] { return udp.count() >= 50; }, 10s));
  EXPECT_EQ(sender->stats()->snapshot().peer.rfind("127.0.0.1:", 0), 0u);
}

TEST(SrtSender, PassphraseRefusedByThePeerIsAConnectErrorRetriedEverySecond) {
  const std::uint16_t port = free_udp_port();
  UdpSink udp;
  auto peer = live_transmit("srt://:" + std::to_string(port) +
                                "?mode=listener&latency=120&passphrase=the-right-one&pbkeylen=16",
                            udp.port());
  config::SrtConfig cfg = caller(port);
  cfg.passphrase = "the wrong one!";
  auto sender = start(cfg);
  ASSERT_TRUE(eventually([&] { return sender->stats()->snapshot().reconnects >= 2; }, 15s));
  const SrtStats s = sender->stats()->snapshot();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.last_error.rfind("connect: ", 0), 0u) << s.last_error;
  EXPECT_EQ(udp.count(), 0u);
}

TEST(SrtSender, SettingsTheLibraryRefusesFailEveryAttempt) {
  struct Row {
    const char* name;
    std::string passphrase;
    std::uint16_t key_len;
  };
  const Row rows[] = {{"five characters", "short", 16}, {"key length 20", "long enough passphrase", 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config::SrtConfig cfg = caller(free_udp_port());
    cfg.passphrase = row.passphrase;
    cfg.key_len = row.key_len;
    auto sender = start(cfg);
    ASSERT_TRUE(eventually([&] { return sender->stats()->snapshot().reconnects >= 2; }, 5s));
    const SrtStats s = sender->stats()->snapshot();
    EXPECT_EQ(s.last_error.rfind("connect: ", 0), 0u) << s.last_error;
    EXPECT_LE(s.reconnects, 4u);  // one per attempt, an attempt a second
  }
}

TEST(SrtSender, CapitalListenerIsACallerAndIpv6TargetsAreBracketed) {
  const std::uint16_t port = free_udp_port();
  config::SrtConfig cfg = caller(port);
  cfg.mode = "Listener";
  cfg.host = "::1";
  auto sender = start(cfg);
  ASSERT_TRUE(eventually([&] { return !sender->stats()->snapshot().last_error.empty(); }, 8s));
  const std::string error = sender->stats()->snapshot().last_error;
  EXPECT_EQ(error.rfind("connect: [::1]:" + std::to_string(port), 0), 0u) << error;
  sender->stop();  // a call may be pending: stop ends it
}

TEST(SrtSender, CallerSendsItsStreamId) {
  // A listener of our own reads the stream id the caller announced.
  // The senders' own startup: a second srt_startup of ours, never matched by a
  // cleanup, would leave libsrt's collector thread running through its
  // teardown at exit.
  srt_sock::startup_once();
  const std::uint16_t port = free_udp_port();
  const SRTSOCKET listening = srt_create_socket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_NE(srt_bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), SRT_ERROR);
  ASSERT_NE(srt_listen(listening, 1), SRT_ERROR);
  auto accepted = std::async(std::launch::async, [&] { return srt_accept(listening, nullptr, nullptr); });

  config::SrtConfig cfg = caller(port);
  cfg.stream_id = "#!::r=live/channel-1,m=publish";
  auto sender = start(cfg);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  const SRTSOCKET s = accepted.get();
  ASSERT_NE(s, SRT_INVALID_SOCK);
  char id[512] = {};
  int length = sizeof id;
  ASSERT_NE(srt_getsockflag(s, SRTO_STREAMID, id, &length), SRT_ERROR);
  EXPECT_EQ(std::string(id, static_cast<std::size_t>(length)), cfg.stream_id);
  sender->stop();
  srt_close(s);
  srt_close(listening);
}

// Whether the datagrams come through the queue or straight to the link, a
// connection made after a loss gets none of those made while it was down.
TEST(SrtSender, KilledPeerReconnectsWithoutStaleDatagrams) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "link" : "queue");
    UdpSink udp;
    const std::uint16_t port = free_udp_port();
    const std::string url = "srt://:" + std::to_string(port) + "?mode=listener&latency=120";
    auto peer = live_transmit(url, udp.port());
    auto sender = start(caller(port));
    ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s));
    auto feeder = direct ? std::make_unique<Feeder>(sender->link()) : std::make_unique<Feeder>(sender->take_sender());
    ASSERT_TRUE(eventually([&] { return udp.count() >= 50; }, 10s));
    ASSERT_TRUE(eventually([&] { return sender->stats()->snapshot().send_mbps > 0.0; }, 5s));
    const std::string first_peer = sender->stats()->snapshot().peer;

    peer->kill(SIGKILL);
    ASSERT_TRUE(eventually([&] { return !connected(*sender); }, 20s));
    const SrtStats down = sender->stats()->snapshot();
    EXPECT_GE(down.reconnects, 1u);
    EXPECT_EQ(down.peer, first_peer);  // kept until the next connection
    EXPECT_EQ(down.send_mbps, 0.0);    // no rate while down

    std::this_thread::sleep_for(1500ms);  // datagrams pile up meanwhile
    udp.take();
    const std::uint64_t queued_before = feeder->next();
    peer = live_transmit(url, udp.port());
    ASSERT_TRUE(eventually([&] { return connected(*sender); }, 20s)) << sender->stats()->snapshot().last_error;
    ASSERT_TRUE(eventually([&] { return udp.count() >= 20; }, 10s));
    for (const auto& d : udp.datagrams()) ASSERT_GE(seq_of(d), queued_before) << "a stale datagram was sent";
    const SrtStats up = sender->stats()->snapshot();
    EXPECT_TRUE(up.last_error.empty());
    EXPECT_GE(up.reconnects, 1u);
  }
}

// A listener without a passphrase serves whoever calls first: a stranger
// redialling from 127.0.0.2 gets nothing while the receiver plays, and takes
// the stream when the receiver's link drops for 2 s. Each caller taken is
// logged with its address, and the status names the one connected.
TEST(SrtSender, AListenerLogsEveryCallerItTakesWithItsAddress) {
  test::LogCapture log;
  const std::uint16_t port = free_udp_port();
  auto sender = start(listener(port));
  Feeder feeder(sender->take_sender());
  UdpSink receiver_out;
  UdpSink stranger_out;
  const std::string at = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120";
  auto receiver = live_transmit(at, receiver_out.port());
  ASSERT_TRUE(eventually([&] { return receiver_out.count() >= 20; }, 10s));
  const std::string first = sender->stats()->snapshot().peer;
  ASSERT_TRUE(first.starts_with("127.0.0.1:")) << first;
  const std::string accepted = "srt: listener on port " + std::to_string(port) + " accepted caller ";
  EXPECT_EQ(log.count(accepted + first), 1u) << log.text();

  Child stranger({"sh", "-c",
                  "while :; do srt-live-transmit -q -a no '" + at + "&adapter=127.0.0.2&conntimeo=1000' udp://127.0.0.1:" +
                      std::to_string(stranger_out.port()) + "; sleep 0.2; done"});
  std::this_thread::sleep_for(3s);  // a few attempts while the receiver holds the stream
  EXPECT_EQ(stranger_out.count(), 0u);
  EXPECT_EQ(sender->stats()->snapshot().peer, first);

  receiver->kill(SIGTERM);
  ASSERT_TRUE(eventually([&] { return sender->stats()->snapshot().peer.starts_with("127.0.0.2:"); }, 20s))
      << sender->stats()->snapshot().peer;
  const SrtStats taken = sender->stats()->snapshot();
  EXPECT_TRUE(taken.connected);
  EXPECT_EQ(log.count(accepted + taken.peer), 1u) << log.text();
  for (const auto& line : log.lines()) {
    if (line.find(accepted) != std::string::npos) EXPECT_TRUE(line.starts_with("info ")) << line;
  }
  ASSERT_TRUE(eventually([&] { return stranger_out.count() >= 20; }, 10s));
  // The receiver back 2 s after its drop finds the port taken.
  std::this_thread::sleep_for(2s);
  receiver_out.take();
  receiver = live_transmit(at, receiver_out.port());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(receiver_out.count(), 0u);
  EXPECT_EQ(sender->stats()->snapshot().peer, taken.peer);
}

// While no connection is up the link takes what the sender's queue would
// hold, 2048 datagrams, and refuses the rest (the pacer counts those); a
// connection that comes up starts the allowance again.
TEST(SrtSender, ALinkThatIsDownTakesWhatTheQueueWouldAndNoMore) {
  UdpSink udp;
  const std::uint16_t port = free_udp_port();
  auto sender = start(caller(port));  // nobody listens yet
  const auto link = sender->link();
  std::size_t taken = 0;
  for (std::size_t i = 0; i < kQueueCapacity + 10; ++i) taken += link->offer(Datagram(1316, 0x47)) ? 1 : 0;
  EXPECT_EQ(taken, kQueueCapacity);

  auto peer = live_transmit("srt://:" + std::to_string(port) + "?mode=listener&latency=120", udp.port());
  ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s)) << sender->stats()->snapshot().last_error;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(link->offer(Datagram(1316, 0x47)));
  EXPECT_TRUE(eventually([&] { return udp.count() >= 20; }, 10s)) << udp.count();
  EXPECT_TRUE(eventually([&] { return sender->stats()->snapshot().bytes_sent == 20u * 1316; }, 5s))
      << sender->stats()->snapshot().bytes_sent;
  EXPECT_EQ(udp.count(), 20u) << "nothing taken while down was sent";
}

// This process's threads called exactly `name`.
std::vector<test::Task> named(std::string_view name) {
  auto all = test::tasks(name);
  std::erase_if(all, [&](const test::Task& t) { return t.name != name; });
  return all;
}

// The "srt" thread hands the pacer's datagrams to libsrt and the receiver
// reproduces its timing: it runs at the pacer's priority, and so do the
// threads libsrt makes for each connection (they are made from it).
TEST(SrtSender, ItsThreadAndLibsrtsConnectionThreadsTakeThePacersPriority) {
  std::string why;
  if (!test::fifo_granted(&why)) GTEST_SKIP() << "the system refuses SCHED_FIFO here (" << why << "): nothing to read back";
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listener" : "caller");
    UdpSink udp;
    const std::uint16_t port = free_udp_port();
    std::unique_ptr<Child> peer;
    std::unique_ptr<SrtSender> sender;
    if (listening) {
      sender = start(listener(port));
      ASSERT_TRUE(eventually([&] { return test::udp_port_bound(port); }, 5s));
      peer = live_transmit("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120", udp.port());
    } else {
      peer = live_transmit("srt://:" + std::to_string(port) + "?mode=listener&latency=120", udp.port());
      sender = start(caller(port));
    }
    EXPECT_EQ(sender->sched(), "thread SCHED_FIFO");
    ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s)) << sender->stats()->snapshot().last_error;

    const auto own = named("srt");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].policy, SCHED_FIFO);
    auto workers = test::tasks("SRT:SndQ");
    const auto receiving = test::tasks("SRT:RcvQ");
    ASSERT_FALSE(workers.empty()) << "libsrt names its send-queue thread SRT:SndQ";
    workers.insert(workers.end(), receiving.begin(), receiving.end());
    for (const auto& t : workers) EXPECT_EQ(t.policy, SCHED_FIFO) << t.name;
    // Its collector is no part of the path and keeps normal priority.
    for (const auto& t : test::tasks("SRT:GC")) EXPECT_EQ(t.policy, SCHED_OTHER) << t.name;

    Feeder feeder(sender->take_sender());
    ASSERT_TRUE(eventually([&] { return udp.count() >= 20; }, 10s));
  }
}

// Where SCHED_FIFO is refused the thread takes the lowest nice value it may,
// and libsrt's connection threads take that too; nothing fails.
TEST(SrtSender, RefusedRealTimeGivesTheThreadAndLibsrtsThreadsTheLowestNice) {
  if (!test::tasks("SRT:").empty()) GTEST_SKIP() << "libsrt already runs in this process: run this test on its own, as ctest does";
  const std::uint16_t port = free_udp_port();
  // The peer writes the stream nowhere; only the connection matters.
  Child peer({"srt-live-transmit", "-q", "-a", "no", "srt://:" + std::to_string(port) + "?mode=listener&latency=120",
              "file://con"});
  const std::string text = test::in_unprivileged_child(
      [port] {
        // Starts at nice 10 and may go down to nice 2.
        if (setpriority(PRIO_PROCESS, 0, 10) != 0) return std::string("setpriority failed");
        auto started = SrtSender::start(caller(port));
        if (!started) return "start: " + started.error().full();
        SrtSender& sender = **started;
        if (!eventually([&] { return connected(sender); }, 10s)) return "not connected: " + sender.stats()->snapshot().last_error;
        std::string out = sender.sched();
        std::vector<test::Task> threads = named("srt");
        const auto libsrt = test::tasks("SRT:");
        threads.insert(threads.end(), libsrt.begin(), libsrt.end());
        for (const auto& t : threads) {
          const std::string name = t.name.starts_with("SRT:") ? t.name.substr(0, 8) : t.name;  // without the counter
          out += "\n" + name + (t.policy == SCHED_FIFO ? " fifo " : " other ") + std::to_string(t.nice);
        }
        sender.stop();
        return out;
      },
      18);
  std::istringstream lines(text);
  std::string sched;
  std::getline(lines, sched);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sched, m, std::regex(R"(thread nice (-?\d+) \(SCHED_FIFO refused: Operation not permitted\))")))
      << text;
  // Nice 2 where the system lets the child have that floor; a container
  // without CAP_SYS_RESOURCE keeps it at 10, and then everything is at 10.
  const std::string nice = m[1];
  EXPECT_TRUE(nice == "2" || nice == "10") << text;
  std::multiset<std::string> threads;
  for (std::string line; std::getline(lines, line);) threads.insert(line);
  EXPECT_EQ(threads.count("srt other " + nice), 1u) << text;
  EXPECT_GE(threads.count("SRT:SndQ other " + nice), 1u) << text;
  EXPECT_GE(threads.count("SRT:RcvQ other " + nice), 1u) << text;
  EXPECT_EQ(threads.count("SRT:GC other 10"), 1u) << text;  // made by libsrt's start-up, before the raise
  for (const auto& line : threads) EXPECT_EQ(line.find(" fifo "), std::string::npos) << line;
}

TEST(SrtSender, StopsWhenTheQueueCloses) {
  UdpSink udp;
  const std::uint16_t port = free_udp_port();
  auto peer = live_transmit("srt://:" + std::to_string(port) + "?mode=listener&latency=120", udp.port());
  auto sender = start(caller(port));
  ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s));
  { auto tx = sender->take_sender(); }  // the producers are gone
  sender->stop();
}

// ---- The whole output chain: muxer, pacer, sender, and a real receiver ----

// H.264 access units made by ffmpeg, each beginning with a delimiter.
std::vector<ts::Bytes> test_video() {
  static const std::vector<ts::Bytes> units = [] {
    const auto path = std::filesystem::temp_directory_path() / ("quorvel_srt_" + std::to_string(getpid()) + ".h264");
    test::run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -frames:v 50 -c:v libx264 "
                      "-pix_fmt yuv420p -bf 0 -g 25 -x264-params aud=1 -f h264 '" + path.string() + "' 2>&1");
    std::ifstream in(path, std::ios::binary);
    const ts::Bytes es((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < es.size(); ++i)
      if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
        starts.push_back(i);
    std::vector<ts::Bytes> out;
    for (std::size_t k = 0; k < starts.size(); ++k)
      out.emplace_back(es.begin() + starts[k], es.begin() + (k + 1 < starts.size() ? starts[k + 1] : es.size()));
    return out;
  }();
  return units;
}

// Muxer, pacer (8000 kbit/s) and SRT sender, fed with 25 pictures a second.
// Joined as in the encoder, the pacer sends its groups on the sender's link,
// a new connection makes it mark its start and the producer begin again at
// its key frame.
class Chain {
 public:
  Chain(config::SrtConfig srt, bool with_video, bool joined = false) {
    auto started = SrtSender::start(std::move(srt), joined ? Start::AtMark : Start::Anywhere);
    EXPECT_TRUE(started);
    sender_ = std::move(*started);
    auto [tx, rx] = chan::bounded<ts::Packets>(512);
    config::TsOutConfig ts_cfg;
    ts_cfg.transport_bitrate_kbps = 8000;
    auto clock = std::make_shared<clock::SharedClock>(clock::Reference::monotonic);
    if (joined) {
      // As the encoder wires it: groups with due times, sent on the pacer's thread.
      pacer_ = std::make_unique<pacer::Pacer>(
          ts_cfg, clock, ts::Muxer(ts::TsConfig{}), std::move(rx),
          pacer::TimedSink([link = sender_->link()](std::vector<std::uint8_t> d, std::uint64_t late_ns) {
            return link->offer(due(std::move(d), late_ns));
          }),
          stop_, [] { return std::string("test"); });
    } else {
      pacer_ = std::make_unique<pacer::Pacer>(
          ts_cfg, clock, ts::Muxer(ts::TsConfig{}), std::move(rx),
          [out = sender_->take_sender()](std::vector<std::uint8_t> d) { return out.try_send(std::move(d)); }, stop_,
          [] { return std::string("test"); });
    }
    pacer_stats_ = pacer_->stats();
    if (joined) pacer_->send_tables_on_join(sender_->connections());
    pacer_thread_ = std::thread([this] { pacer_->run(); });
    if (with_video) {
      const auto units = test_video();
      EXPECT_EQ(units.size(), 50u);
      rise::Watch joins = joined ? rise::Watch(sender_->connections()) : rise::Watch();
      producer_ = std::thread([this, units, joins, tx = std::move(tx)]() mutable {
        ts::Muxer mux{ts::TsConfig{}};
        const auto start = SteadyClock::now();
        std::uint64_t unit_at = 0;  // the picture index where the units began again
        for (std::uint64_t n = 0; !stop_->load(); ++n) {
          std::this_thread::sleep_until(start + n * 40ms);
          if (joins.rose()) unit_at = n;  // the key frame asked for
          const std::uint64_t k = (n - unit_at) % units.size();
          const std::uint64_t dts = 324'000'000 + n * 3600;
          tx.try_send(mux.video(units[k], dts, dts, k % 25 == 0));
        }
      });
    } else {
      idle_tx_ = std::move(tx);
    }
  }
  ~Chain() {
    stop_->store(true);
    if (producer_.joinable()) producer_.join();
    if (pacer_thread_.joinable()) pacer_thread_.join();
    sender_->stop();
  }
  SrtSender& sender() { return *sender_; }
  pacer::PacerStats pacer_stats() { return pacer_stats_->snapshot(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SrtSender> sender_;
  std::unique_ptr<pacer::Pacer> pacer_;
  std::shared_ptr<pacer::SharedStats> pacer_stats_;
  std::thread pacer_thread_;
  std::thread producer_;
  chan::Sender<ts::Packets> idle_tx_;
};

nlohmann::json probe(const std::string& url) {
  int rc = -1;
  const std::string out = test::run(
      "timeout 30 ffprobe -v quiet -show_programs -of json '" + url + "'", &rc);
  if (rc != 0 || out.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(out, nullptr, false);
}

void expect_our_program(const nlohmann::json& doc) {
  ASSERT_TRUE(doc.contains("programs")) << doc.dump();
  ASSERT_EQ(doc["programs"].size(), 1u);
  const auto& program = doc["programs"][0];
  EXPECT_EQ(program["program_id"], 1);
  EXPECT_EQ(program["pmt_pid"], 0x1000);
  EXPECT_EQ(program["pcr_pid"], 0x100);
  EXPECT_EQ(program["tags"]["service_name"], "quorvel");
  bool video = false;
  for (const auto& s : program["streams"]) video = video || (s["id"] == "0x100" && s["codec_name"] == "h264");
  EXPECT_TRUE(video) << program.dump();
}

TEST(Chain, FfprobeCallsOurListener) {
  const std::uint16_t port = free_udp_port();
  Chain chain(listener(port), true);
  std::this_thread::sleep_for(300ms);
  expect_our_program(probe("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120000"));
}

TEST(Chain, OurCallerReachesFfprobeListeningWithPassphraseAndStreamId) {
  const std::uint16_t port = free_udp_port();
  auto result = std::async(std::launch::async, [&] {
    return probe("srt://127.0.0.1:" + std::to_string(port) +
                 "?mode=listener&latency=120000&passphrase=0123456789ab&pbkeylen=32&streamid=channel-7");
  });
  std::this_thread::sleep_for(500ms);
  config::SrtConfig cfg = caller(port);
  cfg.passphrase = "0123456789ab";
  cfg.key_len = 32;
  cfg.stream_id = "channel-7";
  Chain chain(cfg, true);
  ASSERT_EQ(result.wait_for(40s), std::future_status::ready);
  expect_our_program(result.get());
}

TEST(Chain, IdleStreamAt8000KbpsForTenSeconds) {
  UdpSink udp;
  const std::uint16_t port = free_udp_port();
  auto peer = patient_listener(port, udp.port());
  Chain chain(patient_caller(port), false);
  ASSERT_TRUE(eventually([&] { return udp.count() > 0; }, 10s));
  udp.take();
  std::this_thread::sleep_for(10s);
  const auto [got, arrivals] = udp.take_timed();
  ASSERT_FALSE(got.empty());
  test::TsCheck check;
  // The receiver plays each datagram out at the time the sender stamped it
  // with, so the arrivals keep the sender's pace. The bytes of each second
  // of arrivals, of which the middle one is the rate: a stall of either end
  // makes one second short and the next long, a pace set wrong every one.
  std::vector<std::size_t> per_second;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto second = static_cast<std::size_t>(std::chrono::duration<double>(arrivals[i] - arrivals.front()).count());
    if (second >= per_second.size()) per_second.resize(second + 1, 0);
    per_second[second] += got[i].size();
    check.push_all(got[i].data(), got[i].size());
  }
  per_second.pop_back();  // the last second is cut short by the end of the window
  ASSERT_GE(per_second.size(), 5u);
  std::sort(per_second.begin(), per_second.end());
  const std::size_t middle = per_second[per_second.size() / 2];
  EXPECT_GT(middle, 950'000u);  // 8,000,000 bit/s ÷ 8
  EXPECT_LT(middle, 1'050'000u);
  EXPECT_EQ(check.cc_errors, 0u);
  EXPECT_TRUE(check.pcrs.empty());
  ASSERT_FALSE(check.pat_at.empty());
  EXPECT_LT(check.pat_at.front(), 533u);  // the tables come round within 100 ms of stream
  EXPECT_EQ(check.pmt_at.front(), check.pat_at.front() + 1);
}

// The receiver's view of a live output, as a TR 101 290 probe takes it:
// PCR repetition and accuracy, PAT/PMT repetition and continuity.
TEST(Chain, PriorityOneAndTwoTimingOverAMinute) {
  const char* env = std::getenv("QUORVEL_TIMING_SECONDS");
  const int seconds = env != nullptr ? std::atoi(env) : 60;
  UdpSink udp;
  const std::uint16_t port = free_udp_port();
  auto peer = patient_listener(port, udp.port());
  Chain chain(patient_caller(port), true);
  ASSERT_TRUE(eventually([&] { return udp.count() > 0; }, 10s));
  udp.take();
  // How long this process is held up at worst meanwhile: the arrivals
  // (played out by the receiver at the sender's own stamps) are taken here.
  test::WakeBaseline machine(10e6);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto [got, arrivals] = udp.take_timed();
  const double stall_s = machine.finish().max_us / 1e6;
  ASSERT_EQ(arrivals.size(), got.size());

  test::TsCheck check;
  std::vector<SteadyClock::time_point> packet_arrival;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 1316u);
    check.push_all(got[i].data(), got[i].size());
    packet_arrival.insert(packet_arrival.end(), 7, arrivals[i]);
  }
  EXPECT_EQ(check.cc_errors, 0u);
  EXPECT_EQ(check.sync_errors, 0u);
  EXPECT_EQ(chain.pacer_stats().clock_reanchors, 0u);
  // The window held the stream of about its length (give or take a stall
  // at either end), and at least 30 PCRs a second of it.
  ASSERT_GE(check.pcrs.size(), 2u);
  const double stream_s = static_cast<double>(check.pcrs.back().value - check.pcrs.front().value) / 27e6;
  ASSERT_GT(stream_s, seconds - 2.0);
  ASSERT_GT(static_cast<double>(check.pcrs.size()), stream_s * 30);

  const double bits_per_tick = 8'000'000.0 / 27'000'000.0;
  double worst_pcr_gap_ms = 0, worst_arrival_gap_ms = 0, worst_accuracy_ns = 0;
  for (std::size_t i = 1; i < check.pcrs.size(); ++i) {
    const auto& a = check.pcrs[i - 1];
    const auto& b = check.pcrs[i];
    worst_pcr_gap_ms = std::max(worst_pcr_gap_ms, static_cast<double>(b.value - a.value) / 27'000.0);
    worst_arrival_gap_ms = std::max(
        worst_arrival_gap_ms,
        std::chrono::duration<double, std::milli>(packet_arrival[b.packet] - packet_arrival[a.packet]).count());
    // Accuracy: the PCR matches the byte position at the constant rate.
    const double expected_ticks = static_cast<double>((b.packet - a.packet) * 188 * 8) / bits_per_tick;
    worst_accuracy_ns = std::max(worst_accuracy_ns,
                                 std::abs(static_cast<double>(b.value - a.value) - expected_ticks) / 27.0);
  }
  EXPECT_LE(worst_pcr_gap_ms, 40.0);
  EXPECT_LE(worst_accuracy_ns, 500.0);
  RecordProperty("worst_pcr_arrival_gap_ms", std::to_string(worst_arrival_gap_ms));
  // PAT and PMT: every 100 ms of stream (8 Mbit/s: 532 packets), never
  // more than 0.5 s apart on arrival, beyond what this process was held up.
  for (const auto* at : {&check.pat_at, &check.pmt_at}) {
    ASSERT_GT(static_cast<double>(at->size()), stream_s * 9);
    for (std::size_t i = 1; i < at->size(); ++i) {
      EXPECT_LE((*at)[i] - (*at)[i - 1], 533u);
      EXPECT_LT(std::chrono::duration<double>(packet_arrival[(*at)[i]] - packet_arrival[(*at)[i - 1]]).count(),
                0.5 + stall_s)
          << "the longest stall here " << stall_s << " s";
    }
  }
}

// Whether TS packets hold a video payload.
bool has_video_payload(const std::uint8_t* data, std::size_t length, std::uint16_t video_pid) {
  for (std::size_t off = 0; off + 188 <= length; off += 188) {
    const std::uint8_t* p = data + off;
    if (static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]) == video_pid && (p[3] & 0x10) != 0) return true;
  }
  return false;
}

// What a new caller reads first from our listener: the TS packets up to the
// first with a video payload (within 5 s), or fewer when the connection
// fails.
std::vector<std::uint8_t> first_packets(std::uint16_t port, std::uint16_t video_pid) {
  std::vector<std::uint8_t> got;
  const SRTSOCKET s = srt_create_socket();
  const int timeout_ms = 200;
  srt_setsockflag(s, SRTO_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != SRT_ERROR) {
    const auto until = SteadyClock::now() + 5s;
    char buffer[1500];
    while (SteadyClock::now() < until) {
      const int n = srt_recvmsg(s, buffer, sizeof buffer);
      if (n <= 0) continue;
      got.insert(got.end(), buffer, buffer + n);
      if (has_video_payload(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n), video_pid))
        break;
    }
  }
  srt_close(s);
  return got;
}

// Each new connection starts at the tables, then the key frame it asked for:
// no picture of the old connection's backlog comes first, and ffmpeg decodes
// from its first packet without a word.
TEST(Chain, ANewConnectionStartsAtTheTablesAndTheKeyFrame) {
  const std::uint16_t port = free_udp_port();
  Chain chain(listener(port), true, true);
  constexpr std::uint16_t kVideoPid = 0x100;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(eventually([&] { return !chain.sender().stats()->snapshot().connected; }, 10s));
    if (round % 2 == 0) {
      const std::vector<std::uint8_t> got = first_packets(port, kVideoPid);
      ASSERT_GE(got.size(), 7u * 188);
      ASSERT_EQ(got.size() % 188, 0u);
      // The first packet with a payload is the PAT; the first video
      // payload opens a key frame.
      std::optional<std::uint16_t> first_payload_pid;
      bool pmt_seen = false;
      bool video_seen = false;
      for (std::size_t off = 0; off < got.size() && !video_seen; off += 188) {
        const std::uint8_t* p = got.data() + off;
        const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if (pid == 0x1FFF || (p[3] & 0x10) == 0) continue;  // nulls and PCR-only packets
        if (!first_payload_pid) first_payload_pid = pid;
        if (pid == 0x1000) pmt_seen = true;
        if (pid != kVideoPid) continue;
        video_seen = true;
        EXPECT_TRUE(pmt_seen);
        EXPECT_NE(p[1] & 0x40, 0) << "the first video packet opens a picture";
        ASSERT_NE(p[3] & 0x20, 0) << "with an adaptation field";
        EXPECT_NE(p[5] & 0x40, 0) << "the first picture is a random access point";
      }
      EXPECT_TRUE(video_seen);
      EXPECT_EQ(first_payload_pid, std::optional<std::uint16_t>(0));
    } else {
      int rc = -1;
      const std::string out = test::run("timeout 20 ffmpeg -nostdin -v error -probesize 32768 -analyzeduration 100000 -i 'srt://127.0.0.1:" +
                                            std::to_string(port) + "?mode=caller&latency=120000' -frames:v 10 -f null - 2>&1",
                                        &rc);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(out, "");
    }
  }
}

// A burst of callers from one host with a wrong passphrase: a listener lets
// a few of them through to libsrt's handshake and refuses the rest in its
// listen callback, before libsrt builds their state; a receiver on another
// host with the passphrase then connects at its first try.
TEST(SrtSender, AListenerRefusesABurstOfHandshakesFromOneHost) {
  const std::uint16_t port = free_udp_port();
  config::SrtConfig cfg = listener(port);
  cfg.passphrase = "the-right-passphrase";
  auto sender = start(cfg);
  ASSERT_TRUE(eventually([&] { return test::udp_port_bound(port); }, 5s));

  constexpr int kBurst = 40;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<srt_sock::Socket> callers;
  const std::string wrong = "a-wrong-passphrase";
  for (int i = 0; i < kBurst; ++i) {
    srt_sock::Socket s(srt_create_socket());
    const int no = 0;
    srt_setsockflag(s.get(), SRTO_RCVSYN, &no, sizeof no);
    srt_setsockflag(s.get(), SRTO_PASSPHRASE, wrong.data(), static_cast<int>(wrong.size()));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    ASSERT_NE(srt_bind(s.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), SRT_ERROR);
    ASSERT_NE(srt_connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), SRT_ERROR);
    callers.push_back(std::move(s));
  }
  const auto ended = [&] {
    return std::all_of(callers.begin(), callers.end(), [](const srt_sock::Socket& s) {
      const SRT_SOCKSTATUS st = srt_getsockstate(s.get());
      return st != SRTS_CONNECTING && st != SRTS_OPENED;
    });
  };
  ASSERT_TRUE(eventually(ended, 20s));
  int overloaded = 0, bad_secret = 0;
  for (const auto& s : callers) {
    EXPECT_NE(srt_getsockstate(s.get()), SRTS_CONNECTED);
    const int reason = srt_getrejectreason(s.get());
    overloaded += reason == SRT_REJX_OVERLOAD;
    bad_secret += reason == SRT_REJ_BADSECRET;
  }
  // At most 16 reach the passphrase check within the window; the rest are
  // refused as an overload.
  EXPECT_LE(bad_secret, 16);
  EXPECT_GE(overloaded, kBurst - 16);
  EXPECT_EQ(overloaded + bad_secret, kBurst);
  ASSERT_TRUE(eventually([&] { return sender->stats()->snapshot().reconnects >= static_cast<std::uint64_t>(kBurst); }, 5s))
      << sender->stats()->snapshot().reconnects;
  const std::string last = sender->stats()->snapshot().last_error;
  EXPECT_EQ(last.rfind("connect: caller 127.0.0.2:", 0), 0u) << last;

  // The real receiver, from 127.0.0.1, connects at its first try (no retry).
  UdpSink udp;
  auto peer = std::make_unique<Child>(std::vector<std::string>{
      "srt-live-transmit", "-q", "-a", "no",
      "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&latency=120&passphrase=the-right-passphrase",
      "udp://127.0.0.1:" + std::to_string(udp.port())});
  ASSERT_TRUE(eventually([&] { return connected(*sender); }, 10s)) << sender->stats()->snapshot().last_error;
  Feeder feeder(sender->take_sender());
  EXPECT_TRUE(eventually([&] { return udp.count() >= 20; }, 10s));
}

}  // namespace
}  // namespace quorvel::srt_out
