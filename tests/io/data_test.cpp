#include "io/data.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "io/net.hpp"
#include "support/test_util.hpp"

namespace quorvel::data {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// ---- Helpers ----

config::DataReceiverCfg receiver(std::string name, std::string kind, std::uint16_t port, std::string framing = "raw") {
  config::DataReceiverCfg r;
  r.name = std::move(name);
  r.kind = std::move(kind);
  r.port = port;
  r.framing = std::move(framing);
  if (r.kind == "tcp_client") {
    r.host = "127.0.0.1";
  } else {
    r.bind = "127.0.0.1";
  }
  return r;
}

config::DataSenderCfg sender(std::string name, std::string kind, std::uint16_t port, bool append_newline = true) {
  config::DataSenderCfg s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.port = port;
  s.append_newline = append_newline;
  if (s.kind == "tcp_server" || s.kind == "udp") s.bind = "127.0.0.1";
  if (s.kind != "tcp_server") s.host = "127.0.0.1";
  return s;
}

config::DataRouteCfg route(std::string name, std::string from, std::vector<std::string> sends, bool delayed,
                           std::uint32_t channel = 1) {
  config::DataRouteCfg r;
  r.name = std::move(name);
  r.receiver = std::move(from);
  r.sends = std::move(sends);
  r.delayed = delayed;
  r.channel = channel;
  return r;
}

std::string port_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A loopback UDP socket that collects what senders write to it.
class UdpSink {
 public:
  UdpSink() : socket_(std::move(*net::bind_udp("127.0.0.1:0"))) {
    port_ = net::split_endpoint(net::local_address(socket_)->text())->second;
  }
  std::uint16_t port() const { return port_; }
  // The next datagram, or none within `wait`.
  std::optional<std::string> next(net::Millis wait = 5000ms) {
    std::vector<char> buffer(kDatagramBytes);
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto got = net::receive_from(socket_, buffer, 50ms);
      if (got && !got->timed_out) return std::string(buffer.data(), got->bytes);
    }
    return std::nullopt;
  }

 private:
  net::Socket socket_;
  std::uint16_t port_ = 0;
};

// A loopback TCP listener the test accepts on itself.
class TcpPeer {
 public:
  explicit TcpPeer(std::uint16_t port = 0, int receive_buffer = 0) {
    auto l = net::listen_tcp(port_text(port));
    EXPECT_TRUE(l) << l.error().full();
    listener_ = std::move(*l);
    if (receive_buffer > 0)
      ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    port_ = net::split_endpoint(net::local_address(listener_)->text())->second;
  }
  std::uint16_t port() const { return port_; }
  // The next connection, or an empty socket within `wait`.
  net::Socket accept(net::Millis wait = 8000ms) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto a = net::accept(listener_);
      if (a && *a) return std::move((*a)->socket);
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
  void close() { listener_.close(); }

 private:
  net::Socket listener_;
  std::uint16_t port_ = 0;
};

// Reads from `socket` until `enough` holds for what came or `wait` passes.
template <class F>
std::string read_until(const net::Socket& socket, F enough, net::Millis wait = 5000ms) {
  std::string got;
  std::vector<char> buffer(65536);
  const auto until = Clock::now() + wait;
  while (!enough(got) && Clock::now() < until) {
    auto r = net::read(socket, buffer, 50ms);
    if (!r || (!r->timed_out && r->bytes == 0)) break;
    got.append(buffer.data(), r->bytes);
  }
  return got;
}

// The process log's lines while the object lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)), old_(spdlog::default_logger()) {
    sink_->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

const ReceiverStat& rx_stat(const DataStats& s, const std::string& name) {
  for (const auto& r : s.receivers)
    if (r.name == name) return r;
  throw std::runtime_error("no receiver " + name);
}

const SenderStat& tx_stat(const DataStats& s, const std::string& name) {
  for (const auto& r : s.senders)
    if (r.name == name) return r;
  throw std::runtime_error("no sender " + name);
}

// ---- Texts and framing ----

TEST(Unescape, ResolvesTheFiveEscapesAndKeepsTheRest) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(\\)", "\\"},
      {R"(a\nb)", "a\nb"},
      {R"(\r\n)", "\r\n"},
      {R"(\t)", "\t"},
      {R"(A\0B)", "A\0B"s},
      {R"(\x\)", R"(\x\)"},         // an unknown escape and a trailing backslash stay
      {R"(\)", R"(\)"},
      {R"(\\n)", R"(\n)"},          // an escaped backslash does not start another escape
      {R"(\\\n)", "\\\n"},
      {R"(\N\R\T)", R"(\N\R\T)"},   // escapes are lower-case only
      {R"(\1)", R"(\1)"},           // no numeric escapes
      {"caf\u00e9\\n", "caf\u00e9\n"},
      {"\\\u00e9", "\\\u00e9"},     // a backslash before a multi-byte character stays
      {R"(LOGIN\r\n)", "LOGIN\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.text), c.bytes) << c.text;
}

TEST(Preview, ShowsEightyCharactersWithLineBreaksAsDots) {
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  std::string eighty_accents;
  for (int i = 0; i < 80; ++i) eighty_accents += "\u00e9";
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"a\r\nb", "a\u00b7\u00b7b"},
      {std::string(200, 'x'), std::string(80, 'x')},
      {accents, eighty_accents},                 // characters, not bytes
      {"ok\xff", "ok\uFFFD"},                    // an invalid byte
      {"\n", "\u00b7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preview(c.bytes), c.shown) << c.bytes;
}

TEST(WireBytes, ANewlineIsAppendedOnlyWhenMissing) {
  const struct {
    std::string bytes;
    bool append;
    std::string wire;
  } cases[] = {
      {"PLAY", true, "PLAY\n"},
      {"PLAY\n", true, "PLAY\n"},
      {"PLAY\r\n", true, "PLAY\r\n"},
      {"", true, "\n"},
      {"PLAY", false, "PLAY"},
      {"", false, ""},
      {"a\xff", true, "a\xEF\xBF\xBD\n"},  // invalid UTF-8 replaced before the line ending
      {"a\xff", false, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_bytes(c.bytes, c.append), c.wire) << c.bytes << " " << c.append;
  // The greeting goes without the UTF-8 step.
  EXPECT_EQ(line_bytes("\xff", true), "\xff\n");
}

TEST(LineFramer, CutsLinesAndDropsOneCarriageReturn) {
  const struct {
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::string pending;
  } cases[] = {
      {{"a\r\nb\nc"}, {"a", "b"}, "c"},
      {{"A\r\n\r\nB\nC"}, {"A", "", "B"}, "C"},  // the empty line is left to delivery, which ignores it
      {{"ab", "c\n"}, {"abc"}, ""},
      {{"a\r", "\n"}, {"a"}, ""},                 // a CR LF split between reads
      {{"a\r\r\n"}, {"a\r"}, ""},                 // one carriage return only
      {{"a\rb\n"}, {"a\rb"}, ""},
      {{"\n"}, {""}, ""},
  };
  for (const auto& c : cases) {
    LineFramer framer;
    std::vector<std::string> got;
    for (const auto& r : c.reads)
      for (auto& m : framer.push(r)) got.push_back(m);
    EXPECT_EQ(got, c.messages) << c.reads.front();
    EXPECT_EQ(framer.pending(), c.pending);
  }
}

TEST(LineFramer, ALongLineIsDeliveredAtItsLimitAndTheRestWaits) {
  const std::string line(70000, 'x');
  LineFramer framer;
  std::vector<std::string> got;
  std::size_t fed = 0;
  std::size_t fed_when_delivered = 0;
  for (std::size_t at = 0; at < line.size(); at += kReadBytes) {
    const auto piece = std::string_view(line).substr(at, kReadBytes);
    fed += piece.size();
    for (auto& m : framer.push(piece)) {
      if (got.empty()) fed_when_delivered = fed;
      got.push_back(m);
    }
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kMaxLine);       // eight reads of 8192 bytes make exactly 65,536
  EXPECT_EQ(fed_when_delivered, kMaxLine);  // delivered as soon as the limit was reached
  EXPECT_EQ(framer.pending().size(), 70000 - kMaxLine);
}

TEST(Backoff, DoublesFromTwoSecondsUpToOneMinute) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 1000}, {1, 2000}, {2, 4000}, {3, 8000}, {4, 16000}, {5, 32000}, {6, 60000}, {7, 60000}, {100, 60000}};
  for (const auto& [n, ms] : cases) EXPECT_EQ(backoff(n).count(), ms) << n;
  // Dials of a peer that keeps refusing: at 0, 2, 6, 14, 30, 62 s, then every 60 s.
  std::vector<std::int64_t> at{0};
  for (std::uint32_t n = 1; n <= 6; ++n) at.push_back(at.back() + backoff(n).count() / 1000);
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 2, 6, 14, 30, 62, 122}));
}

TEST(Endpoints, ListenersAndSendersShowTheirAddresses) {
  EXPECT_EQ(listen_endpoint("", 9710), "0.0.0.0:9710");
  EXPECT_EQ(listen_endpoint("  ", 9710), "0.0.0.0:9710");
  EXPECT_EQ(listen_endpoint("127.0.0.1", 9710), "127.0.0.1:9710");
  EXPECT_EQ(listen_endpoint(" 127.0.0.1", 9710), " 127.0.0.1:9710");  // as written

  config::DataSenderCfg s;
  s.port = 9720;
  s.kind = "tcp_server";
  EXPECT_EQ(sender_endpoint(s), "*:9720");
  s.bind = "127.0.0.1";
  EXPECT_EQ(sender_endpoint(s), "127.0.0.1:9720");
  s.kind = "udp";
  s.host = "plant";
  EXPECT_EQ(sender_endpoint(s), "plant:9720");
  s.kind = "tcp_client";
  EXPECT_EQ(sender_endpoint(s), "plant:9720");
  s.kind = "receiver";
  s.receiver = "auto";
  EXPECT_EQ(sender_endpoint(s), "via receiver \"auto\"");
}

// ---- The hub's counters (no thread runs: the section is disabled) ----

struct RouteCount {
  std::uint64_t queued, released, cancelled, dropped;
  bool operator==(const RouteCount&) const = default;
};

std::vector<RouteCount> route_counts(const DataStats& s) {
  std::vector<RouteCount> out;
  for (const auto& r : s.routes) out.push_back({r.queued, r.released, r.cancelled, r.dropped});
  return out;
}

config::DataConfig idle_section(std::vector<config::DataRouteCfg> routes) {
  config::DataConfig cfg;
  cfg.receivers = {receiver("in", "udp_server", 1), receiver("in2", "udp_server", 2)};
  cfg.senders = {sender("a", "udp", 3), sender("b", "udp", 4)};
  cfg.senders[1].enabled = false;
  cfg.routes = std::move(routes);
  return cfg;
}

TEST(DataHub, CountsEachMessageByItsRoutes) {
  const struct {
    const char* name;
    std::vector<config::DataRouteCfg> routes;
    std::string bytes;  // delivered once on receiver "in" from peer "p"
    std::uint64_t rx_messages, messages_in, messages_out;
    std::vector<RouteCount> counts;
    std::string last_in, last_out;
  } cases[] = {
      {"an empty message is ignored", {route("r", "in", {"a"}, false)}, "", 0, 0, 0, {{0, 0, 0, 0}}, "", ""},
      {"an unrouted message counts only at its receiver", {route("r", "in2", {"a"}, false)}, "hi", 1, 1, 0,
       {{0, 0, 0, 0}}, "in \u2190 p: hi", ""},
      {"an immediate route sends at once", {route("r", "in", {"a"}, false)}, "hi", 1, 1, 1, {{0, 1, 0, 0}},
       "in \u2190 p: hi", "in \u2192 a: hi"},
      {"a delayed route queues", {route("r", "in", {"a"}, true)}, "hi", 1, 1, 0, {{1, 0, 0, 0}}, "in \u2190 p: hi", ""},
      {"a delayed and an immediate route of one receiver", {route("d", "in", {"a"}, true), route("i", "in", {"a"}, false)},
       "hi", 1, 1, 1, {{1, 0, 0, 0}, {0, 1, 0, 0}}, "in \u2190 p: hi", "in \u2192 a: hi"},
      {"a disabled sender is passed over but named", {route("r", "in", {"a", "b"}, false)}, "hi", 1, 1, 1,
       {{0, 1, 0, 0}}, "in \u2190 p: hi", "in \u2192 a+b: hi"},
      {"a delayed route on another channel rides that channel's own queue",
       {route("r", "in", {"a"}, true, 7)}, "hi", 1, 1, 0, {{1, 0, 0, 0}}, "in \u2190 p: hi", ""},
  };
  for (const auto& c : cases) {
    auto hub = DataHub::start(idle_section(c.routes));
    ReceiverRt::deliver(*hub, 0, "p", c.bytes);
    const auto s = hub->stats();
    EXPECT_EQ(rx_stat(s, "in").messages, c.rx_messages) << c.name;
    EXPECT_EQ(rx_stat(s, "in").bytes, c.rx_messages * c.bytes.size()) << c.name;
    EXPECT_EQ(s.messages_in, c.messages_in) << c.name;
    EXPECT_EQ(s.messages_out, c.messages_out) << c.name;
    EXPECT_EQ(route_counts(s), c.counts) << c.name;
    EXPECT_EQ(s.last_in, c.last_in) << c.name;
    EXPECT_EQ(s.last_out, c.last_out) << c.name;
    EXPECT_EQ(tx_stat(s, "a").failures, 0u) << c.name;
  }
}

TEST(DataHub, ADelayedRouteToAStoppedDelayHolds4096ThenDrops) {
  auto hub = DataHub::start(idle_section({route("r", "in", {"a"}, true, 1)}));
  for (int i = 0; i < 4100; ++i) ReceiverRt::deliver(*hub, 0, "p", "m" + std::to_string(i));
  auto s = hub->stats();
  EXPECT_EQ(route_counts(s), (std::vector<RouteCount>{{4096, 0, 0, 4}}));
  EXPECT_EQ(s.dropped, 4u);

  // The delay starts: it takes its end of the queue and cancels what waited.
  auto waiting = hub->channel_queue(1).drain();
  ASSERT_EQ(waiting.size(), 4096u);
  EXPECT_EQ(waiting.front().bytes, "m0");
  EXPECT_EQ(waiting.front().receiver, "in");
  for (const auto& m : waiting) hub->cancel(m.route, 1);
  s = hub->stats();
  EXPECT_EQ(route_counts(s), (std::vector<RouteCount>{{0, 0, 4096, 4}}));
  EXPECT_EQ(s.cancelled, 4096u);
  EXPECT_EQ(s.messages_out, 0u);
}

TEST(DataHub, ReleaseAndCancelServeTheDelay) {
  auto hub = DataHub::start(idle_section({route("r", "in", {"a"}, true, 2)}));
  EXPECT_TRUE(hub->channel_queue(1).closed());  // no route rides channel 1
  auto queue = hub->channel_queue(2);
  EXPECT_FALSE(queue.closed());
  EXPECT_EQ(queue.capacity(), kChannelQueue);

  for (const char* m : {"one", "two", "three"}) ReceiverRt::deliver(*hub, 0, "p", m);
  auto first = queue.try_recv();
  ASSERT_TRUE(first);
  hub->release(std::move(*first));  // airs
  // A dump removes the frames carrying the other two.
  auto second = hub->channel_queue(2).try_recv();  // a later start's own end
  auto third = queue.try_recv();
  ASSERT_TRUE(second && third);
  hub->cancel(second->route, 2);
  auto s = hub->stats();
  EXPECT_EQ(route_counts(s), (std::vector<RouteCount>{{0, 1, 2, 0}}));
  EXPECT_EQ(s.messages_out, 1u);
  EXPECT_EQ(s.last_out, "in \u2192 a: one");

  // Out of range: ignored; more cancelled than queued: never below zero.
  hub->release(DataMsg{"in", "x", 5});
  hub->cancel(5, 1);
  hub->cancel(0, 3);
  s = hub->stats();
  EXPECT_EQ(route_counts(s), (std::vector<RouteCount>{{0, 1, 5, 0}}));
  EXPECT_EQ(s.messages_out, 1u);
}

TEST(DataHub, SendNowNamesItsErrors) {
  auto hub = DataHub::start(idle_section({route("r", "in", {"a"}, false)}));
  EXPECT_EQ(hub->send_now("x", "PLAY").error().full(), "no sender named \"x\"");
  EXPECT_EQ(hub->send_now("b", "PLAY").error().full(), "no sender named \"b\"");  // disabled
  // The section is off: the idle sender's queue takes what fits.
  for (std::size_t i = 0; i < kSenderQueue; ++i) ASSERT_TRUE(hub->send_now("a", "PLAY"));
  EXPECT_EQ(hub->send_now("a", "PLAY").error().full(), "sender \"a\" is not accepting (backlog)");
  auto s = hub->stats();
  EXPECT_EQ(s.messages_out, 0u);  // no hub counter moves
  EXPECT_EQ(s.last_out, "");
  EXPECT_EQ(tx_stat(s, "a").failures, 0u);
  // A release that meets the full queue counts a failure of that sender.
  ReceiverRt::deliver(*hub, 0, "p", "late");
  s = hub->stats();
  EXPECT_EQ(tx_stat(s, "a").failures, 1u);
  EXPECT_EQ(route_counts(s), (std::vector<RouteCount>{{0, 1, 0, 0}}));
}

// ---- Statistics ----

TEST(DataStats, ListsEnabledRowsWithTheirEndpointsAndWritesThePartsKeys) {
  config::DataConfig cfg;
  auto r1 = receiver("r1", "tcp_server", 9710);
  r1.bind = "";
  auto r2 = receiver("r2", "tcp_client", 9711);
  auto r3 = receiver("r3", "udp_server", 9712);
  auto off = receiver("off", "tcp_server", 9713);
  off.enabled = false;
  cfg.receivers = {r1, r2, r3, off};
  auto s1 = sender("s1", "tcp_server", 9720);
  s1.bind = "";
  auto s4 = sender("s4", "receiver", 0);
  s4.receiver = "r1";
  auto s5 = sender("s5", "udp", 9725);
  s5.enabled = false;
  cfg.senders = {s1, sender("s2", "tcp_client", 9721), sender("s3", "udp", 9722), s4, s5};
  auto disabled_route = route("gone", "r1", {"s1"}, false);
  disabled_route.enabled = false;
  cfg.routes = {route("main", "r1", {"s1", "s2", "s5"}, true, 3), disabled_route};

  const auto stats = DataHub::start(cfg)->stats();
  DataStats expected;
  expected.receivers = {{"r1", "tcp_server", "starting", "", 0, 0, 0, "", ""},
                        {"r2", "tcp_client", "starting", "", 0, 0, 0, "", ""},
                        {"r3", "udp_server", "starting", "", 0, 0, 0, "", ""}};
  expected.senders = {{"s1", "tcp_server", "starting", "*:9720", 0, 0, 0, ""},
                      {"s2", "tcp_client", "starting", "127.0.0.1:9721", 0, 0, 0, ""},
                      {"s3", "udp", "starting", "127.0.0.1:9722", 0, 0, 0, ""},
                      {"s4", "receiver", "starting", "via receiver \"r1\"", 0, 0, 0, ""}};
  expected.routes = {{"main", "r1", 3, true, 3, 0, 0, 0, 0}};
  EXPECT_EQ(stats, expected);

  const json::Value v = record::to_value(stats);
  const auto keys = [](const json::Value& o) {
    std::set<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.insert(it.key());
    return out;
  };
  EXPECT_EQ(keys(v), (std::set<std::string>{"enabled", "messages_in", "messages_out", "cancelled", "dropped",
                                            "last_in", "last_out", "receivers", "senders", "routes"}));
  EXPECT_EQ(keys(v["receivers"][0]), (std::set<std::string>{"name", "kind", "state", "endpoint", "clients",
                                                            "messages", "bytes", "last", "error"}));
  EXPECT_EQ(keys(v["senders"][0]), (std::set<std::string>{"name", "kind", "state", "endpoint", "clients",
                                                          "messages", "failures", "error"}));
  EXPECT_EQ(keys(v["routes"][0]), (std::set<std::string>{"name", "receiver", "channel", "delayed", "sends",
                                                         "queued", "released", "cancelled", "dropped"}));
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["senders"][0]["endpoint"], "*:9720");
  EXPECT_EQ(v["routes"][0]["sends"], 3);
  EXPECT_EQ(v["routes"][0]["delayed"], true);
  EXPECT_TRUE(v["routes"][0]["queued"].is_number_unsigned());
}

TEST(DataStats, RunningRowsShowTheirStates) {
  LogCapture log;
  const std::uint16_t closed = test::free_tcp_port();
  const std::uint16_t server = test::free_tcp_port();
  const std::uint16_t sender_port = test::free_tcp_port();
  UdpSink sink;
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.receivers = {receiver("srv", "tcp_server", server, "lines"), receiver("dial", "tcp_client", closed),
                   receiver("dgram", "udp_server", test::free_udp_port())};
  auto back = sender("back", "receiver", 0);
  back.receiver = "srv";
  cfg.senders = {sender("listen", "tcp_server", sender_port), sender("dgram", "udp", sink.port()), back};
  cfg.routes = {route("r", "srv", {"dgram"}, false)};
  auto hub = DataHub::start(cfg);

  ASSERT_TRUE(test::eventually([&] {
    const auto s = hub->stats();
    return rx_stat(s, "srv").state == "listening" && rx_stat(s, "dial").state == "disconnected" &&
           rx_stat(s, "dgram").state == "listening" && tx_stat(s, "listen").state == "listening" &&
           tx_stat(s, "dgram").state == "ready" && tx_stat(s, "back").state == "linked";
  }, 5000ms));
  const auto s = hub->stats();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(rx_stat(s, "srv").endpoint, port_text(server));
  EXPECT_EQ(rx_stat(s, "dial").endpoint, port_text(closed));
  EXPECT_EQ(rx_stat(s, "dial").error, "Connection refused");
  EXPECT_EQ(tx_stat(s, "listen").endpoint, port_text(sender_port));
  EXPECT_TRUE(log.has("data: 3 receiver(s), 3 sender(s), 1 route(s)"));
  EXPECT_TRUE(log.has("data receiver \"srv\": listening on " + port_text(server) + " (lines framing)"));
  EXPECT_TRUE(log.has("data sender \"listen\": listening on " + port_text(sender_port)));
  EXPECT_TRUE(log.has("data sender \"dgram\": UDP to " + port_text(sink.port())));
}

// ---- Receivers on the wire ----

class Wire : public ::testing::Test {
 protected:
  // A hub whose receiver "in" (of `kind` and `framing`) relays at once to a
  // UDP sender without line endings, so that each message the receiver
  // cuts arrives at the sink as one datagram.
  void start(const std::string& kind, const std::string& framing) {
    port_ = kind == "udp_server" ? test::free_udp_port() : test::free_tcp_port();
    config::DataConfig cfg;
    cfg.enabled = true;
    cfg.receivers = {receiver("in", kind, port_, framing)};
    cfg.senders = {sender("sink", "udp", sink_.port(), false)};
    cfg.routes = {route("relay", "in", {"sink"}, false)};
    hub_ = DataHub::start(cfg);
    ASSERT_TRUE(test::eventually([&] { return rx_stat(hub_->stats(), "in").state == "listening"; }, 5000ms));
  }

  std::vector<std::string> messages(std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto m = sink_.next();
      if (!m) break;
      out.push_back(*m);
    }
    return out;
  }

  UdpSink sink_;
  std::uint16_t port_ = 0;
  std::shared_ptr<DataHub> hub_;
};

TEST_F(Wire, LinesFramingOverTcpDeliversCompleteLinesOnly) {
  start("tcp_server", "lines");
  int code = -1;
  test::run("printf 'a\\r\\nb\\nc' | socat -u - TCP:127.0.0.1:" + std::to_string(port_), &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(messages(2), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub_->stats(), "in").clients == 0; }, 5000ms));
  EXPECT_FALSE(sink_.next(300ms).has_value());  // "c" never got its line feed
  EXPECT_EQ(rx_stat(hub_->stats(), "in").messages, 2u);
}

TEST_F(Wire, ALongLineIsCutAtItsLimit) {
  start("tcp_server", "lines");
  int code = -1;
  test::run("head -c 70000 /dev/zero | tr '\\0' x | socat -u - TCP:127.0.0.1:" + std::to_string(port_), &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub_->stats(), "in").messages == 1; }, 5000ms));
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub_->stats(), "in").clients == 0; }, 5000ms));
  const auto s = rx_stat(hub_->stats(), "in");
  EXPECT_EQ(s.messages, 1u);  // the rest waited for a line feed and went with the connection
  EXPECT_GE(s.bytes, kMaxLine);
  EXPECT_LT(s.bytes, 70000u);
}

TEST_F(Wire, RawFramingDeliversWhatEachReadBrings) {
  start("tcp_server", "raw");
  int code = -1;
  test::run("printf 'PLAY 1\\nPLAY 2' | socat -u - TCP:127.0.0.1:" + std::to_string(port_), &code);
  ASSERT_EQ(code, 0);
  std::string joined;
  while (joined.size() < 13) {
    auto m = sink_.next();
    if (!m) break;
    joined += *m;  // one write of the peer may come as one read or several
  }
  EXPECT_EQ(joined, "PLAY 1\nPLAY 2");
}

TEST_F(Wire, AUdpDatagramIsOneMessageWhateverTheFraming) {
  start("udp_server", "lines");
  std::string datagram;
  for (int i = 0; i < 100; ++i) datagram += "line " + std::to_string(i % 10) + "..\n";
  datagram.resize(1000, 'z');
  test::TempDir dir;
  test::write_file(dir / "d", std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  int code = -1;
  test::run("socat -u OPEN:" + (dir / "d") + " UDP-SENDTO:127.0.0.1:" + std::to_string(port_), &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(messages(1), (std::vector<std::string>{datagram}));
  const auto s = rx_stat(hub_->stats(), "in");
  EXPECT_EQ(s.messages, 1u);
  EXPECT_EQ(s.bytes, 1000u);
  EXPECT_TRUE(hub_->stats().last_in.starts_with("in \u2190 127.0.0.1:"));
}

TEST(DataHub, ImmediateAndDelayedRoutesBothSendOnTheWire) {
  UdpSink sink;
  const std::uint16_t port = test::free_udp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.receivers = {receiver("in", "udp_server", port)};
  cfg.senders = {sender("out", "udp", sink.port())};
  cfg.routes = {route("held", "in", {"out"}, true, 1), route("now", "in", {"out"}, false)};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "in").state == "listening"; }, 5000ms));
  int code = -1;
  test::run("printf PLAY | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port), &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(sink.next(), "PLAY\n");  // the immediate route
  // The delayed one waits for air.
  auto riding = hub->channel_queue(1).recv_for(5000ms);
  ASSERT_TRUE(riding);
  EXPECT_EQ(riding->route, 0u);
  EXPECT_FALSE(sink.next(200ms).has_value());
  hub->release(std::move(*riding));
  EXPECT_EQ(sink.next(), "PLAY\n");
  const auto s = hub->stats();
  EXPECT_EQ(route_counts(s), (std::vector<RouteCount>{{0, 1, 0, 0}, {0, 1, 0, 0}}));
  EXPECT_EQ(s.messages_out, 2u);
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "out").messages == 2; }, 5000ms));
}

TEST(DataHub, TcpClientReceiverGreetsOncePerConnectionAndKeepsAlive) {
  LogCapture log;
  TcpPeer server;
  config::DataConfig cfg;
  cfg.enabled = true;
  auto rx = receiver("auto", "tcp_client", server.port(), "lines");
  rx.on_connect = "HELLO\\r\\n";
  rx.keep_alive = "KA\\n";
  rx.keep_alive_s = 1;
  cfg.receivers = {rx};
  auto back = sender("back", "receiver", 0);
  back.receiver = "auto";
  cfg.senders = {back};
  const auto begun = Clock::now();  // before any connection
  auto hub = DataHub::start(cfg);

  net::Socket first = server.accept();
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(read_until(first, [](const std::string& g) { return g.size() >= 7; }), "HELLO\r\n");
  // The first keep-alive comes one period after the connection (so a second
  // at least after the start, however late this reader is), then one per
  // period.
  const std::string ka = read_until(first, [](const std::string& g) { return g.size() >= 3; });
  EXPECT_EQ(ka, "KA\n");
  EXPECT_GE(Clock::now() - begun, 900ms);
  EXPECT_EQ(read_until(first, [](const std::string& g) { return g.size() >= 3; }), "KA\n");

  auto s = hub->stats();
  EXPECT_EQ(rx_stat(s, "auto").state, "connected");
  EXPECT_EQ(rx_stat(s, "auto").clients, 1u);
  EXPECT_TRUE(log.has("data receiver \"auto\": connected to " + port_text(server.port())));

  // A "receiver" sender writes back through this one connection.
  ASSERT_TRUE(hub->send_now("back", "ACK"));
  const std::string answer = read_until(first, [](const std::string& g) { return g.find("ACK\n") != std::string::npos; });
  EXPECT_NE(answer.find("ACK\n"), std::string::npos) << answer;
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "back").messages == 1; }, 5000ms));
  EXPECT_EQ(tx_stat(hub->stats(), "back").clients, 1u);

  // Lines it receives are delivered.
  ASSERT_TRUE(net::write_all(first, "CUE 1\r\n", 1000ms));
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").last == "CUE 1"; }, 5000ms));

  // The connection ends: a second one a second later, greeted once again.
  const auto ended = Clock::now();
  first.close();
  net::Socket second = server.accept();
  ASSERT_TRUE(second.valid());
  EXPECT_GE(Clock::now() - ended, 800ms);
  const std::string greeted = read_until(second, [](const std::string& g) { return g.size() >= 7; });
  EXPECT_EQ(greeted, "HELLO\r\n");
}

TEST(DataHub, TcpClientsBackOffTwoThenFourSeconds) {
  // A receiver and a sender dial ports where nothing listens yet.
  const std::uint16_t rx_port = test::free_tcp_port();
  const std::uint16_t tx_port = test::free_tcp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.receivers = {receiver("dial", "tcp_client", rx_port)};
  cfg.senders = {sender("out", "tcp_client", tx_port)};
  const auto begun = Clock::now();  // before the first dial
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] {
    const auto s = hub->stats();
    return rx_stat(s, "dial").state == "disconnected" && tx_stat(s, "out").state == "disconnected";
  }, 5000ms));
  const auto first_failure = Clock::now();
  auto s = hub->stats();
  EXPECT_EQ(rx_stat(s, "dial").error, "Connection refused");
  EXPECT_EQ(tx_stat(s, "out").error, "Connection refused");

  // A message while the sender is down fails and says so.
  ASSERT_TRUE(hub->send_now("out", "PLAY"));
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "out").failures == 1; }, 5000ms));
  EXPECT_EQ(tx_stat(hub->stats(), "out").error, "write failed");

  // Dials at 0 and 2 s fail; the peers come up at 3 s; the next dial is at 6 s:
  // six seconds at least after the start, and less than 7.5 s after the
  // first failure was seen (which was no sooner than it came).
  std::this_thread::sleep_until(first_failure + 3s);
  TcpPeer rx_peer(rx_port);
  TcpPeer tx_peer(tx_port);
  std::optional<Clock::time_point> rx_at;
  std::optional<Clock::time_point> tx_at;
  std::thread tx_wait([&] {
    net::Socket c = tx_peer.accept(8000ms);
    if (c.valid()) tx_at = Clock::now();
  });
  net::Socket c = rx_peer.accept(8000ms);
  if (c.valid()) rx_at = Clock::now();
  tx_wait.join();
  ASSERT_TRUE(rx_at && tx_at);
  EXPECT_GT(*rx_at - begun, 5s);
  EXPECT_LT(*rx_at - first_failure, 7500ms);
  EXPECT_GT(*tx_at - begun, 5s);
  EXPECT_LT(*tx_at - first_failure, 7500ms);
}

// ---- Senders on the wire ----

TEST(DataHub, UdpSendersEndLinesAsConfigured) {
  UdpSink with_newline;
  UdpSink without;
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.senders = {sender("nl", "udp", with_newline.port(), true), sender("raw", "udp", without.port(), false)};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] {
    const auto s = hub->stats();
    return tx_stat(s, "nl").state == "ready" && tx_stat(s, "raw").state == "ready";
  }, 5000ms));
  const struct {
    std::string bytes, with_newline, without;
  } cases[] = {
      {"PLAY", "PLAY\n", "PLAY"},
      {"PLAY\n", "PLAY\n", "PLAY\n"},
      {"", "\n", ""},  // an empty datagram
      {"\xff", "\xEF\xBF\xBD\n", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hub->send_now("nl", c.bytes));
    ASSERT_TRUE(hub->send_now("raw", c.bytes));
    EXPECT_EQ(with_newline.next(), c.with_newline) << c.bytes;
    EXPECT_EQ(without.next(), c.without) << c.bytes;
  }
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "raw").messages == 4; }, 5000ms));
  EXPECT_EQ(tx_stat(hub->stats(), "raw").clients, 0u);
}

TEST(DataHub, TcpServerSenderWritesToEveryClientAndForgetsTheGoneOnes) {
  const std::uint16_t port = test::free_tcp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  auto out = sender("plant", "tcp_server", port);
  out.init = "HI";
  cfg.senders = {out};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").state == "listening"; }, 5000ms));

  // No client: a failure.
  ASSERT_TRUE(hub->send_now("plant", "lost"));
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").failures == 1; }, 5000ms));

  test::TempDir dir;
  test::Child stays({"nc", "-d", "127.0.0.1", std::to_string(port)}, dir / "stays");
  test::Child leaves({"nc", "-d", "127.0.0.1", std::to_string(port)}, dir / "leaves");
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").clients == 2; }, 5000ms));
  leaves.kill(SIGKILL);
  // The gone client leaves the list at the first write that fails; every
  // message still reaches the client that stayed.
  int sent = 0;
  ASSERT_TRUE(test::eventually([&] {
    EXPECT_TRUE(hub->send_now("plant", "PLAY " + std::to_string(++sent)));
    std::this_thread::sleep_for(50ms);
    return tx_stat(hub->stats(), "plant").clients == 1;
  }, 5000ms));
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").messages == static_cast<std::uint64_t>(sent); }, 5000ms));
  EXPECT_EQ(tx_stat(hub->stats(), "plant").failures, 1u);
  std::string expected = "HI\n";
  for (int i = 1; i <= sent; ++i) expected += "PLAY " + std::to_string(i) + "\n";
  ASSERT_TRUE(test::eventually([&] {
    const auto got = test::read_file(dir / "stays");
    return std::string(got.begin(), got.end()) == expected;
  }, 5000ms));
}

TEST(DataHub, AReceiverSenderNamingADisabledReceiverFails) {
  config::DataConfig cfg;
  cfg.enabled = true;
  auto off = receiver("off", "tcp_server", test::free_tcp_port());
  off.enabled = false;
  cfg.receivers = {off};
  auto back = sender("back", "receiver", 0);
  back.receiver = "off";
  cfg.senders = {back};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(hub->send_now("back", "x"));
  ASSERT_TRUE(hub->send_now("back", "y"));
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "back").failures == 2; }, 5000ms));
  const auto s = tx_stat(hub->stats(), "back");
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "no receiver named \"off\"");
}

TEST(DataHub, ATakenPortLeavesItsRowInError) {
  LogCapture log;
  TcpPeer taken;
  auto udp_taken = net::bind_udp("127.0.0.1:0");
  const auto udp_port = net::split_endpoint(net::local_address(*udp_taken)->text())->second;
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.receivers = {receiver("tcp", "tcp_server", taken.port()), receiver("udp", "udp_server", udp_port)};
  cfg.senders = {sender("srv", "tcp_server", taken.port())};
  auto hub = DataHub::start(cfg);
  const std::string tcp = port_text(taken.port());
  const std::string udp = port_text(udp_port);
  ASSERT_TRUE(test::eventually([&] {
    const auto s = hub->stats();
    return rx_stat(s, "tcp").state == "error" && rx_stat(s, "udp").state == "error" &&
           tx_stat(s, "srv").state == "error";
  }, 5000ms));
  const auto s = hub->stats();
  EXPECT_EQ(rx_stat(s, "tcp").error, "bind " + tcp + " failed: Address already in use");
  EXPECT_EQ(rx_stat(s, "tcp").endpoint, tcp);
  EXPECT_EQ(rx_stat(s, "udp").error, "bind " + udp + " failed: Address already in use");
  EXPECT_EQ(tx_stat(s, "srv").error, "bind " + tcp + " failed: Address already in use");
  EXPECT_TRUE(log.has("data receiver \"tcp\": bind " + tcp + " failed: Address already in use"));
  EXPECT_TRUE(log.has("data sender \"srv\": bind " + tcp + " failed: Address already in use"));
  // The writer of the unbound server still counts each message as a failure.
  ASSERT_TRUE(hub->send_now("srv", "x"));
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "srv").failures == 1; }, 5000ms));
}

// ---- Peers that stall, and descriptors ----

TEST(DataHub, APeerThatNeverReadsStallsNoSenderBeyondTheWriteTimeout) {
  // A TCP-server sender with a client that reads and one that never does.
  const std::uint16_t port = test::free_tcp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.senders = {sender("plant", "tcp_server", port)};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").state == "listening"; }, 5000ms));
  const auto to = *net::resolve(port_text(port));
  auto stuck = net::connect(to, 2000ms);
  ASSERT_TRUE(stuck);
  const int small = 4096;
  ::setsockopt(stuck->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reader = net::connect(to, 2000ms);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").clients == 2; }, 5000ms));

  constexpr int kMessages = 24;
  const std::string big(512 * 1024, 'x');  // 12 MiB in all, far beyond the stuck client's buffers
  std::atomic<std::size_t> read_bytes{0};
  std::thread drain([&] {
    read_until(*reader, [&](const std::string& g) {
      read_bytes = g.size();
      return g.size() >= kMessages * (big.size() + 1);
    }, 30000ms);
  });
  const auto before = Clock::now();
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(hub->send_now("plant", big));
  // Every message reaches the reading client; the stuck one is dropped once
  // its backlog has not moved for the write timeout.
  const bool all = test::eventually([&] { return tx_stat(hub->stats(), "plant").messages == kMessages; }, 20000ms);
  drain.join();
  const auto took = Clock::now() - before;
  ASSERT_TRUE(all);
  EXPECT_EQ(read_bytes.load(), kMessages * (big.size() + 1));
  EXPECT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").clients == 1; }, kWriteTimeout + 5s));
  EXPECT_EQ(tx_stat(hub->stats(), "plant").failures, 0u);
  EXPECT_LT(took, kWriteTimeout + 8s);

  // A TCP-client sender whose server never reads: the write fails within
  // its timeout and the sender dials again.
  TcpPeer deaf(0, small);
  config::DataConfig client_cfg;
  client_cfg.enabled = true;
  client_cfg.senders = {sender("out", "tcp_client", deaf.port())};
  auto client_hub = DataHub::start(client_cfg);
  net::Socket held = deaf.accept();
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(test::eventually([&] { return tx_stat(client_hub->stats(), "out").state == "connected"; }, 5000ms));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client_hub->send_now("out", big + big));  // 16 MiB
  ASSERT_TRUE(test::eventually([&] { return tx_stat(client_hub->stats(), "out").failures >= 1; },
                               kWriteTimeout + 10s));
  net::Socket again = deaf.accept();  // the redial comes at once
  EXPECT_TRUE(again.valid());
}

// A loopback server that takes each connection and ends it at once,
// counting them.
class Slammer {
 public:
  Slammer() : thread_([this] {
      while (!done_.load()) {
        net::Socket c = peer_.accept(50ms);
        if (c.valid()) ++accepted_;
      }
    }) {}
  ~Slammer() { close(); }
  std::uint16_t port() const { return peer_.port(); }
  int accepted() const { return accepted_.load(); }
  void close() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    peer_.close();
  }

 private:
  TcpPeer peer_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(DataHub, AThousandConnectionsOfTcpClientsLeaveNoDescriptorBehind) {
  const std::size_t before = test::open_fds();
  Slammer for_receivers;
  Slammer for_senders;
  constexpr int kCycles = 1000;
  constexpr int kReceivers = 100;  // each redials one second after its connection ended
  constexpr int kSenders = 10;     // each redials at once after a failed write
  config::DataConfig cfg;
  cfg.enabled = true;
  for (int i = 0; i < kReceivers; ++i) {
    auto r = receiver("r" + std::to_string(i), "tcp_client", for_receivers.port());
    r.on_connect = "HELLO\\n";
    r.keep_alive = "KA\\n";
    r.keep_alive_s = 1;
    cfg.receivers.push_back(r);
  }
  for (int i = 0; i < kSenders; ++i)
    cfg.senders.push_back(sender("s" + std::to_string(i), "tcp_client", for_senders.port()));
  {
    auto hub = DataHub::start(cfg);
    const bool cycled = test::eventually([&] {
      for (int i = 0; i < kSenders; ++i) (void)hub->send_now("s" + std::to_string(i), "PLAY");
      std::this_thread::sleep_for(5ms);
      return for_receivers.accepted() >= kCycles && for_senders.accepted() >= kCycles;
    }, 60000ms);
    ASSERT_TRUE(cycled) << for_receivers.accepted() << " and " << for_senders.accepted() << " connections";
    std::uint64_t failures = 0;
    for (const auto& tx : hub->stats().senders) failures += tx.failures;
    EXPECT_GT(failures, 0u);

    // The servers go: every client ends up without a connection (a sender
    // notices at its next write), and nothing of the old ones is left open.
    for_receivers.close();
    for_senders.close();
    EXPECT_TRUE(test::eventually([&] {
      for (int i = 0; i < kSenders; ++i) (void)hub->send_now("s" + std::to_string(i), "PLAY");
      for (const auto& r : hub->stats().receivers)
        if (r.clients != 0) return false;
      return test::open_fds() <= before;
    }, 15000ms)) << test::open_fds() << " open, " << before << " before";
  }
  EXPECT_LE(test::open_fds(), before);
}

TEST(DataHub, AClientThatLeftATcpServerReceiverHoldsNoDescriptor) {
  const std::uint16_t port = test::free_tcp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.receivers = {receiver("auto", "tcp_server", port, "lines")};
  auto back = sender("back", "receiver", 0);
  back.receiver = "auto";
  cfg.senders = {back};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").state == "listening"; }, 5000ms));
  const auto to = *net::resolve(port_text(port));
  auto stays = net::connect(to, 2000ms);
  ASSERT_TRUE(stays);
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").clients == 1; }, 5000ms));
  const std::size_t before = test::open_fds();

  // 2,000 clients come, send a line and go; half of them close without a word.
  constexpr int kCycles = 2000;
  for (int i = 0; i < kCycles; ++i) {
    auto c = net::connect(to, 2000ms);
    ASSERT_TRUE(c) << "cycle " << i << ": " << c.error().full();
    if (i % 2 == 0) {
      ASSERT_TRUE(net::write_all(*c, "CUE\n", 1000ms));
    }
  }
  ASSERT_TRUE(test::eventually([&] {
    const auto s = rx_stat(hub->stats(), "auto");
    return s.messages == kCycles / 2 && s.clients == 1 && test::open_fds() <= before + 5;
  }, 30000ms)) << test::open_fds() << " open, " << before << " before; " << rx_stat(hub->stats(), "auto").clients
               << " clients";

  // The receiver still accepts, and the client that stayed is still a
  // write-back peer, the only one.
  auto late = net::connect(to, 2000ms);
  ASSERT_TRUE(late);
  ASSERT_TRUE(net::write_all(*late, "LATE\n", 1000ms));
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").last == "LATE"; }, 5000ms));
  late->close();
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").clients == 1; }, 5000ms));
  ASSERT_TRUE(test::eventually([&] { return hub->receivers()[0]->peers.count() == 1; }, 5000ms));
  ASSERT_TRUE(hub->send_now("back", "ACK"));
  EXPECT_EQ(read_until(*stays, [](const std::string& g) { return g.size() >= 4; }), "ACK\n");
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "back").messages == 1; }, 5000ms));
  EXPECT_EQ(tx_stat(hub->stats(), "back").clients, 1u);
  EXPECT_EQ(tx_stat(hub->stats(), "back").failures, 0u);
}

// One client of a TCP-server sender never reads; an honest one beside it
// reads every line of 2,000 a second for 30 s, in order.
TEST(DataHub, AClientThatNeverReadsCostsTheOthersNoLine) {
  const std::uint16_t port = test::free_tcp_port();
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.senders = {sender("plant", "tcp_server", port)};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").state == "listening"; }, 5000ms));
  const auto to = *net::resolve(port_text(port));
  auto deaf = net::connect(to, 2000ms);
  ASSERT_TRUE(deaf);
  const int small = 4096;
  ::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto honest = net::connect(to, 2000ms);
  ASSERT_TRUE(honest);
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "plant").clients == 2; }, 5000ms));

  constexpr int kRate = 2000;
  constexpr int kLines = kRate * 30;
  std::thread producer([&] {
    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
      (void)hub->send_now("plant", fmt::format("CUE {:06} padding to a line of an automation system", i));
    }
  });
  int next = 0;
  bool in_order = true;
  LineFramer framer;
  std::vector<char> buffer(65536);
  const auto until = Clock::now() + 60s;
  while (next < kLines && Clock::now() < until) {
    auto r = net::read(*honest, buffer, 100ms);
    if (!r || (!r->timed_out && r->bytes == 0)) break;
    for (const std::string& line : framer.push(std::string_view(buffer.data(), r->bytes))) {
      in_order = in_order && line.rfind(fmt::format("CUE {:06} ", next), 0) == 0;
      ++next;
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kLines);
  // The sender counts a message once its write has returned, which can be
  // just after the reader already holds the line.
  EXPECT_TRUE(test::eventually(
      [&] { return tx_stat(hub->stats(), "plant").messages == static_cast<std::uint64_t>(kLines); }, 5000ms));
  const auto s = tx_stat(hub->stats(), "plant");
  EXPECT_EQ(s.messages, static_cast<std::uint64_t>(kLines));
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.clients, 1u);  // the deaf one was let go
}

TEST(Peers, AHandleThatCannotTakeAMessageKeepsItsOwnBacklog) {
  TcpPeer peer;
  Peers peers;
  auto dialled = net::connect(*net::resolve(port_text(peer.port())), 2000ms);
  ASSERT_TRUE(dialled);
  net::Socket far = peer.accept();
  ASSERT_TRUE(far.valid());
  const Peers::Id id = peers.add(std::move(*dialled));
  // Far more than the socket buffers hold: the rest waits in the backlog
  // and nothing blocks.
  const std::string big(8 << 20, 'x');
  const auto before = Clock::now();
  EXPECT_EQ(peers.offer(big), 1u);
  EXPECT_EQ(peers.offer("END\n"), 1u);
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_TRUE(peers.flush());
  // Read, and the backlog goes out in order.
  std::string got;
  std::vector<char> buffer(1 << 20);
  const auto until = Clock::now() + 20s;
  while (got.size() < big.size() + 4 && Clock::now() < until) {
    (void)peers.flush();
    auto r = net::read(far, buffer, 10ms);
    ASSERT_TRUE(r);
    got.append(buffer.data(), r->bytes);
  }
  EXPECT_EQ(got.size(), big.size() + 4);
  EXPECT_TRUE(got.ends_with("xEND\n"));
  EXPECT_FALSE(peers.flush());
  // A handle removed by its id is closed: its far end reads the end.
  peers.remove(id);
  EXPECT_EQ(peers.count(), 0u);
  auto end = net::read(far, buffer, 2000ms);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->timed_out);
  EXPECT_EQ(end->bytes, 0u);
}

// A close while a broadcast is held in a write to a peer that never reads
// (two of them: the list's lock would be held for two write timeouts)
// ends that write at once and writes to no other handle.
TEST(Peers, ACloseEndsABroadcastHeldInAWriteAtOnce) {
  TcpPeer peer(0, 4096);
  Peers peers;
  std::vector<net::Socket> far;
  for (int i = 0; i < 2; ++i) {
    auto dialled = net::connect(*net::resolve(port_text(peer.port())), 2000ms);
    ASSERT_TRUE(dialled);
    far.push_back(peer.accept());
    ASSERT_TRUE(far.back().valid());
    peers.add(std::move(*dialled));
  }
  const auto before = Clock::now();
  auto broadcast = std::async(std::launch::async, [&] { return peers.broadcast(std::string(32 << 20, 'x')); });
  std::this_thread::sleep_for(300ms);  // in its first write
  peers.close();
  EXPECT_EQ(broadcast.get(), 0u);
  // Held for a write timeout a handle, the broadcast would end no sooner
  // than twice that.
  EXPECT_LT(Clock::now() - before, kWriteTimeout);
  EXPECT_EQ(peers.count(), 0u);
  std::vector<char> buffer(1 << 16);
  for (net::Socket& f : far) {
    // What reached the far end, then the end of the connection.
    for (;;) {
      auto r = net::read(f, buffer, 2000ms);
      ASSERT_TRUE(r);
      ASSERT_FALSE(r->timed_out);
      if (r->bytes == 0) break;
    }
  }
  // The list serves again after a close.
  auto again = net::connect(*net::resolve(port_text(peer.port())), 2000ms);
  ASSERT_TRUE(again);
  net::Socket far_again = peer.accept();
  peers.add(std::move(*again));
  EXPECT_EQ(peers.broadcast("x\n"), 1u);
}

TEST(Peers, ABacklogThatDoesNotMoveForTheWriteTimeoutEndsItsHandle) {
  TcpPeer peer;
  Peers peers;
  auto dialled = net::connect(*net::resolve(port_text(peer.port())), 2000ms);
  ASSERT_TRUE(dialled);
  net::Socket far = peer.accept();
  peers.add(std::move(*dialled));
  // Taken before the offer, which starts the backlog's clock: the handle
  // ends no sooner than the write timeout after this, however long the
  // offer itself took.
  const auto before = Clock::now();
  ASSERT_EQ(peers.offer(std::string(8 << 20, 'x')), 1u);
  ASSERT_TRUE(test::eventually([&] {
    (void)peers.flush();
    return peers.count() == 0;
  }, kWriteTimeout + 5s));
  EXPECT_GE(Clock::now() - before, kWriteTimeout);
  EXPECT_EQ(peers.offer("x"), 0u);
}

TEST(DataHub, StopEndsEveryConnectionAndTheThreads) {
  const std::uint16_t port = test::free_tcp_port();
  // A TCP-client sender whose server never reads, so that its thread is
  // held in a write of up to the write timeout when the stop comes.
  TcpPeer deaf(0, 4096);
  config::DataConfig cfg;
  cfg.enabled = true;
  cfg.receivers = {receiver("auto", "tcp_server", port, "lines")};
  cfg.senders = {sender("out", "tcp_client", deaf.port())};
  auto hub = DataHub::start(cfg);
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").state == "listening"; }, 5000ms));
  auto client = net::connect(*net::resolve(port_text(port)), 2000ms);
  ASSERT_TRUE(client);
  ASSERT_TRUE(test::eventually([&] { return rx_stat(hub->stats(), "auto").clients == 1; }, 5000ms));
  net::Socket held = deaf.accept();
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(test::eventually([&] { return tx_stat(hub->stats(), "out").state == "connected"; }, 5000ms));
  ASSERT_TRUE(hub->send_now("out", std::string(32 << 20, 'x')));  // far beyond the socket buffers
  std::this_thread::sleep_for(300ms);  // in its write

  // The stop returns at once: a stop that joined the threads would wait for
  // that write to time out.
  const auto before = Clock::now();
  hub->stop();
  EXPECT_LT(Clock::now() - before, kWriteTimeout / 2);
  std::vector<char> buffer(16);
  auto end = net::read(*client, buffer, 2000ms);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->timed_out);
  EXPECT_EQ(end->bytes, 0u);
  // Every thread ends once it looks at the flag, the held writer once its
  // write gives up; one that never looked would hold this up for good.
  const auto joining = Clock::now();
  hub.reset();  // joins what is still running
  EXPECT_LT(Clock::now() - joining, kWriteTimeout + 2s);
  // The listener is gone with its thread.
  EXPECT_FALSE(net::connect(*net::resolve(port_text(port)), 1000ms));
}

}  // namespace
}  // namespace quorvel::data
