#include "components/tcp.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "io/admission.hpp"
#include "platform/netif.hpp"
#include "support/controller_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sched_util.hpp"

namespace quorvel::tcp {
namespace {

using namespace std::chrono_literals;
using controller::Controller;
using controller::document;
using controller::entries;
using controller::runnable;

// ---- Admission

TEST(TcpAllowed, TheAllowListRule) {
  struct Case {
    std::string ip, list;
    bool allowed;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.6", "10.0.0.5", false},
      {"127.0.0.1", "10.0.0.5", true},
      {"127.200.0.9", "10.0.0.5", true},
      {"::1", "10.0.0.5", true},
      {"::ffff:127.0.0.1", "10.0.0.5", true},  // loopback seen through a dual-stack socket
      {"::ffff:10.0.0.5", "10.0.0.5", true},   // compared in one address form
      {"10.0.0.5", "::ffff:10.0.0.5", true},
      {"fe80::1", "fe80::1%eth0", true},
      {"10.0.0.6", "10.0.0.5, *", true},
      {"10.0.0.6", "", true},
      {"10.0.0.6", " , ,, ", true},
      {"10.0.0.6", "host.example, 10.0.0.0/24", false},
      {"10.0.0.6", "nonsense, 10.0.0.6", true},
      {"2001:db8::7", "2001:db8:0::7", true},
      {"2001:db8::7", "2001:db8::8", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(allowed(k.ip, text::split_list(k.list)), k.allowed) << k.ip << " / " << k.list;
  }
}

TEST(TcpAllowed, WithoutListOrTokenOnlyThisMachineIsServed) {
  const std::vector<std::string> none;
  const std::string local_only = "no allow list and no token — only this machine may connect";
  EXPECT_EQ(refusal("10.0.0.6", none, ""), local_only);
  EXPECT_EQ(refusal("2001:db8::7", none, ""), local_only);
  EXPECT_EQ(refusal("::ffff:10.0.0.6", none, ""), local_only);
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(refusal(ip, none, ""), std::nullopt) << ip;
  }
  EXPECT_EQ(refusal("10.0.0.6", none, "token"), std::nullopt);  // a token opens it
  EXPECT_EQ(refusal("10.0.0.6", {"*"}, ""), std::nullopt);
  EXPECT_EQ(refusal("10.0.0.6", {"10.0.0.5"}, "token"), "address not in allow list");
  EXPECT_EQ(refusal("::ffff:10.0.0.6", {"10.0.0.5"}, ""), "address not in allow list");
  EXPECT_EQ(refusal("::ffff:127.0.0.1", {"10.0.0.5"}, ""), std::nullopt);
}

// ---- The server on loopback

// A peer of the server: sends bytes and reads CR LF lines within a time.
// `from`: the loopback address it calls from (127.0.0.2 ...).
class Peer {
 public:
  explicit Peer(const std::string& endpoint, int receive_buffer = 0, const std::string& from = {}) {
    auto at = net::resolve(endpoint);
    EXPECT_TRUE(at);
    if (!at) return;
    if (receive_buffer > 0 || !from.empty()) {
      // Set before connecting, so that the window stays small.
      net::Socket s(::socket(at->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (receive_buffer > 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      if (!from.empty()) {
        auto source = net::resolve(from + ":0");
        EXPECT_TRUE(source);
        if (source) {
          EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&source->storage), source->length), 0);
        }
      }
      EXPECT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&at->storage), at->length), 0);
      socket_ = std::move(s);
      return;
    }
    auto s = net::connect(*at, 5s);
    EXPECT_TRUE(s);
    if (s) socket_ = std::move(*s);
  }
  void send(std::string_view bytes) { EXPECT_TRUE(net::write_all(socket_, bytes, 5s)); }
  // The next line without its CR LF; none at the end of the stream or
  // when nothing came within `limit`. Every line must end in CR LF.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string l = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        EXPECT_TRUE(l.ends_with("\r\n")) << l;
        return l.substr(0, l.size() - std::min<std::size_t>(l.size(), 2));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      std::array<char, 4096> buffer;
      auto got = net::read(socket_, buffer, left);
      if (!got || (!got->timed_out && got->bytes == 0)) {
        ended_ = true;
        return std::nullopt;
      }
      pending_.append(buffer.data(), got->bytes);
    }
  }
  std::string ask(std::string_view command) {
    send(std::string(command) + "\n");
    return line().value_or("(nothing)");
  }
  // The server closed the connection within `limit`.
  bool closed(std::chrono::milliseconds limit = 5s) {
    while (line(limit)) {
    }
    return ended_;
  }
  const net::Socket& socket() const { return socket_; }

 private:
  net::Socket socket_;
  std::string pending_;
  bool ended_ = false;
};

std::size_t peer_threads() { return test::tasks("tcp-peer").size(); }

// A listener's `peer_seen` that takes peers at `from` for `to`.
std::function<std::string(const std::string&)> seen_as(std::string from, std::string to) {
  return [from, to](const std::string& ip) { return ip == from ? to : ip; };
}

class TcpServerTest : public controller::ControllerTest {
 protected:
  void serve(std::shared_ptr<Controller> c, std::string bind = "127.0.0.1", std::vector<std::string> list = {},
             Limits limits = {}) {
    controller_ = c;
    auto started = start(std::move(c), bind, 0, std::move(list), stop_, limits);
    ASSERT_TRUE(started) << started.error().full();
    address_ = started->address;
    local_only_ = started->local_only;
    const auto colon = address_.rfind(':');
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(colon + 1)));
    listener_ = std::move(started->listener);
  }
  std::string at(std::string_view host = "127.0.0.1") const { return fmt::format("{}:{}", host, port_); }
  // Runs a shell peer; its standard output.
  std::string shell(const std::string& command) { return test::run(fmt::format(fmt::runtime(command), port_)); }

  void TearDown() override {
    stop_->store(true);
    if (listener_.joinable()) listener_.join();
    EXPECT_TRUE(test::eventually([] { return peer_threads() == 0; }, 5s));
    controller::ControllerTest::TearDown();
  }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Controller> controller_;
  std::thread listener_;
  std::string address_;
  bool local_only_ = false;
  std::uint16_t port_ = 0;
};

TEST_F(TcpServerTest, RepliesEndInCrLfAndAPieceMealLineIsOneCommand) {
  serve(make(document({1, 2})));
  EXPECT_EQ(address_, fmt::format("127.0.0.1:{}", port_));
  EXPECT_TRUE(local_only_);
  EXPECT_EQ(shell("printf 'ping\\n\\r\\nDUMP\\nAUTH x\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}"),
            "OK 0 PONG\r\nERR 0 EMPTY empty command\r\nERR 0 BADCH missing or non-numeric channel\r\n"
            "OK 0 AUTH not required\r\n");
  EXPECT_EQ(entries(*controller_, "tcp.auth").at(0).principal, "127.0.0.1");
  // The second piece comes 400 ms after the first.
  EXPECT_EQ(shell("timeout 10 sh -c \"printf PI; sleep 0.4; printf 'NG\\n'\" | timeout 10 socat -t 5 - TCP:127.0.0.1:{}"),
            "OK 0 PONG\r\n");
}

TEST_F(TcpServerTest, ATokenIsAskedForAndAWrongOneEndsTheConnection) {
  config::Config d = document({1});
  d.auth.tcp_token = "s3cret";
  serve(make(d));
  EXPECT_FALSE(local_only_);

  Peer a(at());
  EXPECT_EQ(a.ask("PING"), "ERR 0 AUTH required");
  EXPECT_EQ(a.ask(""), "ERR 0 AUTH required");
  Peer b(at());
  EXPECT_EQ(b.ask("PING"), "ERR 0 AUTH required");
  // A new token leaves open connections with the one they started with.
  config::Config changed = controller_->config();
  changed.auth.tcp_token = "n3w";
  ASSERT_TRUE(controller_->save_config(controller::kAlice, changed));

  EXPECT_EQ(a.ask("auth s3cret"), "OK 0 AUTH");
  EXPECT_EQ(a.ask("PING"), "OK 0 PONG");
  const audit::Entry ok = entries(*controller_, "tcp.auth").at(0);
  EXPECT_EQ(ok.origin, "tcp");
  EXPECT_EQ(ok.principal, "127.0.0.1");
  EXPECT_EQ(ok.detail, "");

  EXPECT_EQ(b.ask("AUTH s3cre"), "ERR 0 AUTH bad token");
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(entries(*controller_, "tcp.auth_failed").at(0).detail, "bad token");
  // Even an authenticated connection ends on a wrong token.
  EXPECT_EQ(a.ask("AUTH"), "ERR 0 AUTH bad token");
  EXPECT_TRUE(a.closed());
  EXPECT_EQ(shell("printf 'AUTH n3w\\nping\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}"),
            "OK 0 AUTH\r\nOK 0 PONG\r\n");
}

// A peer seen through a dual-stack listener is compared in its IPv4 form:
// the IPv4 loopback is loopback there too, and an IPv4 peer meets its IPv4
// entry (the peer taken for another machine's).
TEST_F(TcpServerTest, AnIpv4PeerOfADualStackListenerIsComparedInItsIpv4Form) {
  auto seen = std::make_shared<std::string>("::ffff:10.0.0.6");
  serve(make(document({1})), "::", {"10.0.0.5"},
        {.peer_seen = [seen](const std::string& ip) { return ip == "::ffff:127.0.0.2" ? *seen : ip; }});
  EXPECT_EQ(address_, fmt::format(":::{}", port_));
  EXPECT_FALSE(local_only_);
  const std::string from_other = "printf 'PING\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{},bind=127.0.0.2";
  EXPECT_EQ(shell(from_other), "ERR 0 DENIED address not in allow list\r\n");
  const audit::Entry e = entries(*controller_, "tcp.denied").at(0);
  EXPECT_EQ(e.principal, "::ffff:10.0.0.6");
  EXPECT_EQ(e.origin, "tcp");
  EXPECT_EQ(e.detail, "address not in allow list");
  EXPECT_EQ(e.channel, 0u);
  *seen = "::ffff:10.0.0.5";
  EXPECT_EQ(shell(from_other), "OK 0 PONG\r\n");
  // The IPv4 loopback and ::1 are loopback, and let in.
  EXPECT_EQ(shell("printf 'PING\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}"), "OK 0 PONG\r\n");
  EXPECT_EQ(shell("printf 'PING\\n' | timeout 10 nc -N ::1 {}"), "OK 0 PONG\r\n");
  EXPECT_EQ(entries(*controller_, "tcp.denied").size(), 1u);
}

TEST_F(TcpServerTest, OnlyThisMachineWithoutListOrToken) {
  serve(make(document({1})), "::");
  EXPECT_TRUE(local_only_);
  // An IPv4 peer seen through the dual-stack listener is still this machine.
  EXPECT_EQ(shell("printf 'PING\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}"), "OK 0 PONG\r\n");
  EXPECT_EQ(shell("printf 'PING\\n' | timeout 10 socat -t 5 - TCP6:[::1]:{}"), "OK 0 PONG\r\n");
  EXPECT_TRUE(entries(*controller_, "tcp.denied").empty());
}

// Only loopback is this machine: with neither list nor token a caller from
// one of the machine's own network addresses is refused, as the web server
// refuses it with access control off.
TEST_F(TcpServerTest, ACallerFromAnOwnNonLoopbackAddressOfTheMachineIsRefused) {
  std::string own;
  for (const std::string& a : platform::local_addresses()) {
    if (!admission::is_loopback(a)) own = a;
  }
  if (own.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  serve(make(document({1})), "127.0.0.1", {}, {.peer_seen = [own](const std::string&) { return own; }});
  EXPECT_TRUE(local_only_);
  EXPECT_EQ(shell("printf 'PING\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}"),
            "ERR 0 DENIED no allow list and no token — only this machine may connect\r\n");
  EXPECT_EQ(entries(*controller_, "tcp.denied").at(0).principal, own);
}

TEST_F(TcpServerTest, ABusyPortIsWaitedForAndServedOnceItIsFree) {
  std::optional<net::Socket> taken = *net::listen_tcp("127.0.0.1:0");
  port_ = net::split_endpoint(net::local_address(*taken)->text())->second;
  Limits limits;
  limits.rebind_every = 200ms;
  test::LogCapture log;
  auto started = start(make(document({1})), "127.0.0.1", port_, {}, stop_, limits);
  ASSERT_TRUE(started) << started.error().full();
  listener_ = std::move(started->listener);
  EXPECT_FALSE(started->listening);
  EXPECT_EQ(started->address, at());
  const std::string waiting =
      fmt::format("tcp control: bind 127.0.0.1:{}: Address already in use — trying again every 0.2 s", port_);
  EXPECT_EQ(log.count(waiting), 1u) << log.text();
  std::this_thread::sleep_for(700ms);  // some tries while it is held
  taken.reset();
  EXPECT_TRUE(test::eventually(
      [&] { return shell("printf 'PING\\n' | timeout 10 socat -t 5 - TCP:127.0.0.1:{}") == "OK 0 PONG\r\n"; }, 10s));
  EXPECT_EQ(log.count(waiting), 1u);
  EXPECT_EQ(log.count(fmt::format("tcp control: 127.0.0.1:{} — listening, the port is free now", port_)), 1u)
      << log.text();
}

TEST_F(TcpServerTest, AListenerStillWaitingForItsPortEndsWithTheStopFlag) {
  auto taken = net::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const auto port = net::split_endpoint(net::local_address(*taken)->text())->second;
  // Tries a minute apart: a wait that ignored the flag would last most of one.
  Limits limits;
  limits.rebind_every = 60s;
  auto started = start(make(document({1})), "127.0.0.1", port, {}, stop_, limits);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->listening);
  stop_->store(true);
  const auto t0 = std::chrono::steady_clock::now();
  started->listener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// ---- The STATUS push

class TcpPushTest : public TcpServerTest {
 protected:
  void SetUp() override {
    config::Config d = document({1, 3});
    d.channels[1].delay.depth_s = 0.0;  // live at once, and it stays so
    auto c = make(d);
    ASSERT_TRUE(c->start_delay(controller::kStartup, 3));
    ASSERT_TRUE(test::eventually([&] { return state_word(*c, 3) == "LIVE"; }, 20s)) << state_word(*c, 3);
    serve(c);
  }
};

TEST_F(TcpPushTest, ASubscriberGetsFullLinesThenOnlyChanges) {
  Peer sub(at());
  EXPECT_EQ(sub.ask("SUBSCRIBE 3"), "OK 3 SUBSCRIBED");
  EXPECT_EQ(sub.line(), "STATUS CH 3 LIVE");
  EXPECT_EQ(sub.line(), "STATUS CH 3 CENSOR 0");
  EXPECT_EQ(sub.line(), "STATUS CH 3 SLATE 0");
  EXPECT_EQ(sub.line(2s), std::nullopt);  // an idle connection costs nothing on the wire

  // The delay's record shows the censor within its own status period;
  // the push follows within about one read limit (250 ms), with no command
  // sent on the subscriber's connection.
  Peer op(at());
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_EQ(op.ask("CENSOR 3 5"), "OK 3");
  auto& cell = *(*controller_->channel(3))->delay_stats;
  ASSERT_TRUE(test::eventually([&] { return cell.snapshot().censor_active; }, 5s));
  const auto recorded = std::chrono::steady_clock::now();
  EXPECT_EQ(sub.line(), "STATUS CH 3 CENSOR 1");  // no state line before it
  const auto pushed = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("censor in the record %.0f ms after the press, pushed %.0f ms after that\n", ms(recorded - pressed),
              ms(pushed - recorded));
  EXPECT_LT(ms(pushed - recorded), 3000.0);
  EXPECT_EQ(sub.line(), "STATUS CH 3 SLATE 0");
  EXPECT_EQ(op.ask("FORCECENSOROFF 3"), "OK 3");
  EXPECT_EQ(sub.line(), "STATUS CH 3 CENSOR 0");
  EXPECT_EQ(sub.line(), "STATUS CH 3 SLATE 0");

  // A new subscription pushes full lines only for channels not seen yet.
  EXPECT_EQ(sub.ask("SUBSCRIBE ALL"), "OK 0 SUBSCRIBED ALL");
  EXPECT_EQ(sub.line(), "STATUS CH 1 STOPPED");
  EXPECT_EQ(sub.line(), "STATUS CH 1 CENSOR 0");
  EXPECT_EQ(sub.line(), "STATUS CH 1 SLATE 0");
  EXPECT_EQ(sub.line(600ms), std::nullopt);

  // Removed, channel 3 is forgotten: once two replies have gone by, its
  // push step has run.
  ASSERT_TRUE(controller_->remove_channel(controller::kAlice, 3));
  EXPECT_EQ(sub.ask("PING"), "OK 0 PONG");
  EXPECT_EQ(sub.ask("PING"), "OK 0 PONG");
  config::Config back = controller_->config();
  back.channels.push_back(runnable(3));
  back.channels.back().delay.ndi_name = controller::ndi_unique("delay-again", 3);
  ASSERT_TRUE(controller_->save_config(controller::kAlice, back));
  EXPECT_EQ(sub.line(), "STATUS CH 3 STOPPED");
  EXPECT_EQ(sub.line(), "STATUS CH 3 CENSOR 0");
  EXPECT_EQ(sub.line(), "STATUS CH 3 SLATE 0");
}

// ---- Bad input and load

TEST_F(TcpServerTest, BadBytesOrAnEndlessLineEndOnlyTheirConnection) {
  serve(make(document({1})));
  Peer bystander(at());
  EXPECT_EQ(bystander.ask("PING"), "OK 0 PONG");

  Peer garbled(at());
  EXPECT_EQ(garbled.ask("PING"), "OK 0 PONG");
  garbled.send("PI\xff\xfeNG\n");
  EXPECT_TRUE(garbled.closed());

  Peer endless(at());
  endless.send(std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(endless.ask(""), "ERR 0 BADCH missing or non-numeric channel");  // just at the bound
  endless.send(std::string(kMaxLineBytes + 1, 'x'));
  EXPECT_TRUE(endless.closed());
  // Over the bound, even when its LF comes in the same read.
  Peer long_line(at());
  long_line.send(std::string(kMaxLineBytes - 2, 'x'));  // and "PING" takes it over
  EXPECT_EQ(long_line.ask("PING"), "(nothing)");
  EXPECT_TRUE(long_line.closed());

  EXPECT_EQ(bystander.ask("ping"), "OK 0 PONG");
}

TEST_F(TcpServerTest, AHolderWithCrLfStaysInsideOneReply) {
  serve(make(document({1})));
  ASSERT_TRUE(controller_->lock_delay(controller::kAlice, 1, "Eve\r\nOK 1 forged", "a\r\nb"));
  Peer p(at());
  const std::string state = p.ask("STATE 1");
  EXPECT_TRUE(state.ends_with(" lock=Eve  OK 1 forged")) << state;
  EXPECT_TRUE(p.ask("LOCKSTATE 1").starts_with("OK 1 LOCKED holder=Eve  OK 1 forged origin=web"));
  EXPECT_EQ(p.ask("PING"), "OK 0 PONG");
}

TEST_F(TcpServerTest, ASubscriberThatNeverReadsIsDropped) {
  serve(make(document({1})));
  const std::size_t before = peer_threads();
  Peer sleeper(at(), 4096);
  EXPECT_EQ(sleeper.ask("SUBSCRIBE ALL"), "OK 0 SUBSCRIBED ALL");
  ASSERT_EQ(peer_threads(), before + 1);
  const std::string one = "PING\n";
  // Commands until neither side's buffers take more: the server's replies
  // then wait on a peer that reads nothing.
  std::string burst;
  for (int i = 0; i < 4096; ++i) burst += one;
  auto stuck_since = std::optional<std::chrono::steady_clock::time_point>();
  bool dropped = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(sleeper.socket().fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!stuck_since) stuck_since = std::chrono::steady_clock::now();
    } else if (n < 0) {
      dropped = true;  // reset by the server
      break;
    } else {
      stuck_since.reset();
    }
    if (stuck_since && peer_threads() == before) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(n < 0 ? 20ms : 0ms);
  }
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(stuck_since.has_value());
  EXPECT_TRUE(test::eventually([&] { return peer_threads() == before; }, 5s));
  const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - *stuck_since).count();
  std::printf("dropped %.2f s after the peer stopped taking replies\n", held);
}

TEST_F(TcpServerTest, FiveHundredConnectionsLeaveNothingBehind) {
  serve(make(document({1})));
  {
    Peer warm(at());
    EXPECT_EQ(warm.ask("PING"), "OK 0 PONG");
  }
  ASSERT_TRUE(test::eventually([] { return peer_threads() == 0; }, 5s));
  const std::size_t fds = test::open_fds();
  const std::size_t threads = test::count_entries("/proc/self/task");
  for (int i = 0; i < 500; ++i) {
    Peer p(at());
    ASSERT_EQ(p.ask("PING"), "OK 0 PONG") << i;
  }
  EXPECT_TRUE(test::eventually([] { return peer_threads() == 0; }, 10s)) << peer_threads();
  EXPECT_TRUE(test::eventually([&] { return test::open_fds() <= fds; }, 10s)) << test::open_fds() << " > " << fds;
  EXPECT_TRUE(test::eventually([&] { return test::count_entries("/proc/self/task") <= threads; }, 10s));
}


// ---- Bounds

TEST_F(TcpServerTest, WithoutATokenConnectionsAreBoundedInAllAndFromOneAddress) {
  serve(make(document({1})), "127.0.0.1", {}, {.connections = 4, .per_address = 2, .auth_window = 60s});
  std::vector<std::unique_ptr<Peer>> held;
  auto hold = [&](const std::string& from) {
    held.push_back(std::make_unique<Peer>(at(), 0, from));
    return held.back()->ask("PING");
  };
  struct Case {
    std::string from, reply;
  };
  const Case cases[] = {
      {"127.0.0.2", "OK 0 PONG"},
      {"127.0.0.2", "OK 0 PONG"},
      {"127.0.0.2", "ERR 0 DENIED too many connections from this address (2 at most)"},
      {"127.0.0.3", "OK 0 PONG"},
      {"127.0.0.4", "OK 0 PONG"},
      {"127.0.0.5", "ERR 0 DENIED too many connections (4 at most)"},
      {"127.0.0.3", "ERR 0 DENIED too many connections (4 at most)"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(hold(k.from), k.reply) << k.from;
    if (k.reply.starts_with("ERR 0 DENIED")) {
      EXPECT_TRUE(held.back()->closed()) << k.from;
      held.pop_back();
    }
  }
  EXPECT_EQ(peer_threads(), 4u);
  const auto denied = entries(*controller_, "tcp.denied");  // newest first
  ASSERT_EQ(denied.size(), 3u);
  EXPECT_EQ(denied[2].principal, "127.0.0.2");
  EXPECT_EQ(denied[2].detail, "too many connections from this address (2 at most)");
  EXPECT_EQ(denied[1].principal, "127.0.0.5");
  EXPECT_EQ(denied[1].detail, "too many connections (4 at most)");
  EXPECT_EQ(denied[0].origin, "tcp");
  // Every peer that got in is served.
  for (const auto& peer : held) EXPECT_EQ(peer->ask("PING"), "OK 0 PONG");

  // A connection that ends gives its place back.
  held.front().reset();  // one of 127.0.0.2's
  ASSERT_TRUE(test::eventually([] { return peer_threads() == 3; }, 5s));
  Peer again(at(), 0, "127.0.0.2");
  EXPECT_EQ(again.ask("PING"), "OK 0 PONG");
}

TEST_F(TcpServerTest, WithATokenTheLongestWaitingStrangerGivesWayAndSignedInPeersHaveBoundsOfTheirOwn) {
  config::Config d = document({1});
  d.auth.tcp_token = "s3cret";
  serve(make(d), "127.0.0.1", {},
        {.connections = 4, .per_address = 1, .signed_in = 3, .signed_in_per_address = 2, .auth_window = 60s});
  auto peer = [&](const std::string& from) { return std::make_unique<Peer>(at(), 0, from); };
  const std::string waiting = "ERR 0 AUTH required";
  const std::string gave_way = "ERR 0 DENIED too many connections waiting for AUTH (4 at most)";

  // Four strangers fill the places; from one address more than one (no
  // bound from one address while a token is set).
  auto a1 = peer("127.0.0.2");
  auto a2 = peer("127.0.0.2");
  auto b = peer("127.0.0.3");
  auto c = peer("127.0.0.4");
  for (Peer* p : {a1.get(), a2.get(), b.get(), c.get()}) EXPECT_EQ(p->ask("PING"), waiting);
  // A newcomer: the longest waiter of the busiest address gives way.
  auto e = peer("127.0.0.5");
  EXPECT_EQ(e->ask("PING"), waiting);
  EXPECT_EQ(a1->line(), gave_way);
  EXPECT_TRUE(a1->closed());
  // Each address holds one now: of equals, the one waiting longest gives way.
  auto f = peer("127.0.0.6");
  EXPECT_EQ(f->ask("AUTH s3cret"), "OK 0 AUTH");
  EXPECT_EQ(a2->line(), gave_way);
  EXPECT_TRUE(a2->closed());
  EXPECT_EQ(b->ask("PING"), waiting);  // the others stay

  // Signed in, a peer holds no stranger's place and never gives way: a
  // second signed-in peer from that address, a third refused from it, and
  // one more in all refused.
  auto g = peer("127.0.0.6");
  EXPECT_EQ(g->ask("AUTH s3cret"), "OK 0 AUTH");
  auto h = peer("127.0.0.6");
  EXPECT_EQ(h->ask("AUTH s3cret"), "ERR 0 DENIED too many signed-in connections from this address (2 at most)");
  EXPECT_TRUE(h->closed());
  auto i = peer("127.0.0.7");
  EXPECT_EQ(i->ask("AUTH s3cret"), "OK 0 AUTH");
  auto j = peer("127.0.0.8");
  EXPECT_EQ(j->ask("AUTH s3cret"), "ERR 0 DENIED too many signed-in connections (3 at most)");
  EXPECT_TRUE(j->closed());
  for (int k = 0; k < 8; ++k) {
    auto stranger = peer(fmt::format("127.0.1.{}", k + 1));
    EXPECT_EQ(stranger->ask("PING"), waiting);
  }
  for (Peer* p : {f.get(), g.get(), i.get()}) EXPECT_EQ(p->ask("PING"), "OK 0 PONG");

  const auto denied = entries(*controller_, "tcp.denied");  // newest first
  auto detail_of = [&](const std::string& from) {
    std::vector<std::string> out;
    for (auto it = denied.rbegin(); it != denied.rend(); ++it) {
      if (it->principal == from) out.push_back(it->detail);
    }
    return out;
  };
  EXPECT_EQ(detail_of("127.0.0.2"), (std::vector<std::string>{gave_way.substr(13), gave_way.substr(13)}));
  EXPECT_EQ(detail_of("127.0.0.6"),
            (std::vector<std::string>{"too many signed-in connections from this address (2 at most)"}));
  EXPECT_EQ(detail_of("127.0.0.8"), (std::vector<std::string>{"too many signed-in connections (3 at most)"}));
}

// Loopback peers from `addresses` that connect, never send a byte and
// connect again as soon as the server closes them, until the object goes.
class Strangers {
 public:
  Strangers(std::uint16_t port, std::vector<std::string> addresses, std::size_t each)
      : port_(port), addresses_(std::move(addresses)), each_(each), thread_([this] { run(); }) {}
  ~Strangers() {
    stop_ = true;
    thread_.join();
  }
  std::size_t reconnects() const { return reconnects_.load(); }

 private:
  int dial(const std::string& from) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<pollfd> fds;
    std::vector<std::string> from;
    for (const auto& address : addresses_) {
      for (std::size_t i = 0; i < each_; ++i) {
        fds.push_back({dial(address), POLLIN, 0});
        from.push_back(address);
      }
    }
    std::array<char, 512> scrap;
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
        if (fds[i].fd >= 0 && ::recv(fds[i].fd, scrap.data(), scrap.size(), MSG_DONTWAIT) > 0) continue;
        if (fds[i].fd >= 0) ::close(fds[i].fd);
        fds[i].fd = dial(from[i]);
        ++reconnects_;
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  const std::uint16_t port_;
  const std::vector<std::string> addresses_;
  const std::size_t each_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reconnects_{0};
  std::thread thread_;
};

TEST_F(TcpServerTest, StrangersThatNeverAuthenticateNeverKeepSignedInClientsOut) {
  config::Config d = document({1});
  d.auth.tcp_token = "s3cret";
  serve(make(d), "127.0.0.1", {}, {.connections = 8, .auth_window = 8s});
  std::optional<Strangers> flood;
  flood.emplace(port_, std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 5);
  // The flood under way: ten rounds of its twenty strangers (the cap is
  // long for a starved machine, which churns them slowly).
  ASSERT_TRUE(test::eventually([&] { return flood->reconnects() > 200; }, 60s)) << flood->reconnects();

  // A client that signs in, and an automation host that keeps one
  // subscribed connection per channel of a full box.
  for (int k = 0; k < 5; ++k) {
    Peer client(at());
    EXPECT_EQ(client.ask("AUTH s3cret"), "OK 0 AUTH") << k;
    EXPECT_EQ(client.ask("PING"), "OK 0 PONG") << k;
  }
  std::vector<std::unique_ptr<Peer>> automation;
  for (int k = 0; k < 32; ++k) {
    automation.push_back(std::make_unique<Peer>(at(), 0, "127.0.0.9"));
    Peer& p = *automation.back();
    EXPECT_EQ(p.ask("AUTH s3cret"), "OK 0 AUTH") << k;
    EXPECT_EQ(p.ask("SUBSCRIBE 1"), "OK 1 SUBSCRIBED") << k;
    EXPECT_EQ(p.line(), "STATUS CH 1 STOPPED") << k;
    EXPECT_EQ(p.line(), "STATUS CH 1 CENSOR 0") << k;
    EXPECT_EQ(p.line(), "STATUS CH 1 SLATE 0") << k;
  }
  const std::size_t during = flood->reconnects();
  flood.reset();
  std::printf("%zu reconnections of strangers meanwhile\n", during);
  for (auto& p : automation) EXPECT_EQ(p->ask("PING"), "OK 0 PONG");
}

TEST_F(TcpServerTest, WithATokenAConnectionMustAuthenticateWithinItsWindow) {
  config::Config d = document({1});
  d.auth.tcp_token = "s3cret";
  // Three connections and two round trips fit in the window on any
  // machine; the silent one is told no sooner than the window's end.
  constexpr auto kWindow = 3s;
  serve(make(d), "127.0.0.1", {}, {.auth_window = kWindow});
  const auto opened = std::chrono::steady_clock::now();
  Peer silent(at());
  Peer asking(at());
  Peer proven(at());
  EXPECT_EQ(asking.ask("PING"), "ERR 0 AUTH required");
  EXPECT_EQ(proven.ask("AUTH s3cret"), "OK 0 AUTH");

  const std::string late = "ERR 0 AUTH no AUTH within 3 s";
  EXPECT_EQ(silent.line(10s), late);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kWindow);
  EXPECT_TRUE(silent.closed());
  EXPECT_EQ(asking.line(), late);
  EXPECT_TRUE(asking.closed());
  // Its window over too, the authenticated one stays.
  EXPECT_EQ(proven.line(300ms), std::nullopt);
  EXPECT_EQ(proven.ask("PING"), "OK 0 PONG");
  const auto failed = entries(*controller_, "tcp.auth_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].detail, "no AUTH within 3 s");
  EXPECT_EQ(failed[0].principal, "127.0.0.1");
}

TEST_F(TcpServerTest, WithoutATokenAQuietConnectionStays) {
  serve(make(document({1})), "127.0.0.1", {}, {.auth_window = 200ms});
  Peer quiet(at());
  EXPECT_EQ(quiet.line(700ms), std::nullopt);
  EXPECT_EQ(quiet.ask("PING"), "OK 0 PONG");
  EXPECT_TRUE(entries(*controller_, "tcp.auth_failed").empty());
}

TEST_F(TcpServerTest, AFloodOfRefusedPeersCostsAFewAuditEntriesAndTheirSum) {
  auto ahead = std::make_shared<std::atomic<int>>(0);  // seconds the audit's clock runs ahead
  controller::Options o;
  o.audit_clock = [ahead] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead->load()); };
  config::Config d = document({1});
  d.auth.tcp_token = "s3cret";
  // Through the dual-stack listener 127.0.0.1 is ::ffff:127.0.0.1, which the
  // server takes for ::ffff:10.0.0.6, a stranger the list refuses; ::1 is
  // let in. Places are plenty: a connection's thread may give its place
  // back a moment after the peer read its last line.
  serve(make(d, o), "::", {"10.0.0.5"},
        {.connections = 4096, .per_address = 4096, .peer_seen = seen_as("::ffff:127.0.0.1", "::ffff:10.0.0.6")});
  constexpr std::size_t kEach = 1000;
  for (std::size_t i = 0; i < kEach; ++i) {
    Peer stranger(at("127.0.0.1"));
    ASSERT_EQ(stranger.line(), "ERR 0 DENIED address not in allow list") << i;
    Peer guesser(at("[::1]"));
    ASSERT_EQ(guesser.ask("AUTH guess"), "ERR 0 AUTH bad token") << i;
  }
  constexpr std::size_t kWritten = audit::Audit::kRefusalsPerMinute;
  EXPECT_EQ(entries(*controller_, "tcp.denied").size(), kWritten);
  EXPECT_EQ(entries(*controller_, "tcp.auth_failed").size(), kWritten);
  // Peers that prove the token are audited one each, flood or not.
  for (int i = 0; i < 2 * static_cast<int>(kWritten); ++i) {
    Peer p(at("[::1]"));
    EXPECT_EQ(p.ask("AUTH s3cret"), "OK 0 AUTH");
  }
  EXPECT_EQ(entries(*controller_, "tcp.auth").size(), 2 * kWritten);

  // Once the minute is over the listener writes the sums, with no peer
  // knocking.
  ahead->store(61);
  ASSERT_TRUE(test::eventually(
      [&] {
        return entries(*controller_, "tcp.denied").size() == kWritten + 1 &&
               entries(*controller_, "tcp.auth_failed").size() == kWritten + 1;
      },
      5s));
  EXPECT_EQ(entries(*controller_, "tcp.denied").front().detail,
            fmt::format("… and {} more from ::ffff:10.0.0.6 in the last minute", kEach - kWritten));
  EXPECT_EQ(entries(*controller_, "tcp.auth_failed").front().detail,
            fmt::format("… and {} more from ::1 in the last minute", kEach - kWritten));
}

TEST_F(TcpServerTest, PeersThatNeverAuthenticateHoldFewDescriptorsAndThreads) {
  config::Config d = document({1});
  d.auth.tcp_token = "s3cret";
  // The window is long beside the flood: on a loaded machine the listener
  // may take seconds to admit 400 peers, and a shorter window would free
  // places before the count is looked at.
  const Limits limits{.connections = 16, .per_address = 8, .auth_window = 8s};
  serve(make(d), "127.0.0.1", {}, limits);
  const std::size_t fds = test::open_fds();
  const std::size_t threads = test::count_entries("/proc/self/task");
  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(std::make_unique<Peer>(at(), 0, "127.0.0.2"));
  auto gone = [](const Peer& p) {
    pollfd one{p.socket().fd(), POLLRDHUP, 0};
    return ::poll(&one, 1, 0) == 1 && (one.revents & (POLLRDHUP | POLLHUP)) != 0;
  };
  auto ended = [&] { return std::count_if(flood.begin(), flood.end(), [&](const auto& p) { return gone(*p); }); };
  const auto beyond = static_cast<long>(flood.size() - limits.connections);
  ASSERT_TRUE(test::eventually([&] { return ended() >= beyond; }, 30s)) << ended();
  // Each newcomer took the place of the one waiting longest, whose peer
  // read why and the end: once the listener has seen them all, all but the
  // places' worth gave way. (Places left by a window that ran out are taken without
  // anyone giving way, which only a machine that took the whole window to
  // admit the flood would see.)
  long gave_way = 0;
  long timed_out = 0;
  for (auto& p : flood) {
    if (!gone(*p)) continue;
    const std::string said = p->line(1s).value_or("(nothing)");
    if (said == "ERR 0 DENIED too many connections waiting for AUTH (16 at most)") {
      ++gave_way;
      EXPECT_EQ(p->line(1s), std::nullopt) << "a connection that gave way went on";
    } else if (said == "ERR 0 AUTH no AUTH within 8 s") {
      ++timed_out;
    } else {
      ADD_FAILURE() << said;
    }
  }
  EXPECT_EQ(gave_way, beyond) << timed_out << " windows ran out";
  // The threads of those that gave way end at once (the last one admitted
  // may still be starting), well before the windows of the rest run out.
  ASSERT_TRUE(test::eventually(
      [&] {
        return peer_threads() <= limits.connections &&
               test::count_entries("/proc/self/task") <= threads + limits.connections;
      },
      5s))
      << peer_threads() << " peer threads, " << test::count_entries("/proc/self/task") << " in all";
  // The flood's own sockets, two descriptors per admitted connection, a few
  // more for the moment.
  EXPECT_LE(test::open_fds(), fds + flood.size() + 2 * limits.connections + 4);

  // Automation that knows the token gets in at once.
  Peer automation(at());
  EXPECT_EQ(automation.ask("AUTH s3cret"), "OK 0 AUTH");
  EXPECT_EQ(automation.ask("PING"), "OK 0 PONG");
  // The flood's places are given back when its window is over.
  EXPECT_TRUE(test::eventually([] { return peer_threads() == 1; }, 30s)) << peer_threads();
  EXPECT_EQ(automation.ask("PING"), "OK 0 PONG");
}

}  // namespace
}  // namespace quorvel::tcp
