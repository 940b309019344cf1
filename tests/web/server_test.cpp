#include "web/server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "support/web_fixture.hpp"
#include "web/body.hpp"
#include "web/pages.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class Frame : public test::WebTest {};

TEST_F(Frame, UnknownPathsMethodsHeadAndThePages) {
  serve(document(false));
  const auto unknown = call("GET", "/nothing/here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  EXPECT_FALSE(unknown.header("content-type"));

  const auto other = call("DELETE", "/");
  EXPECT_EQ(other.status, 405);
  EXPECT_EQ(other.header("allow"), "GET, HEAD");

  for (const auto& [path, page] : {std::pair{"/", kIndexPage}, std::pair{"/panel", kPanelPage}}) {
    const auto get = call("GET", path);
    EXPECT_EQ(get.status, 200) << path;
    EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.body, page);
    const auto head = call("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type"), get.header("content-type"));
    EXPECT_EQ(head.header("content-length"), std::to_string(page.size()));
  }
  EXPECT_FALSE(kIndexPage.empty());

  EXPECT_EQ(address_of("0.0.0.0", port_), fmt::format("http://localhost:{}/", port_));
  EXPECT_EQ(address_of("::", 8090), "http://:::8090/");
  EXPECT_EQ(address_of("127.0.0.1", 8090), "http://127.0.0.1:8090/");
}

TEST_F(Frame, APortInUseIsTheBindErrorAndNothingStarts) {
  serve(document(false));
  auto second = Server::start(controller_, "127.0.0.1", port_, routes());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), fmt::format("web: bind 127.0.0.1:{}: Address already in use", port_));
  auto unknown = Server::start(controller_, "no-such-host.invalid", 0, routes());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().full().starts_with("web: bind no-such-host.invalid:0: ")) << unknown.error().full();
  EXPECT_EQ(call("GET", "/").status, 200);  // the first one serves on
}

TEST_F(Frame, AStartOnAHeldPortServesAsSoonAsThePortIsFree) {
  controller_ = controller::Controller::make(document(false), dir_ / "quorvel.json");
  std::optional<net::Socket> held = *net::listen_tcp("127.0.0.1:0");
  port_ = net::split_endpoint(net::local_address(*held)->text())->second;
  test::LogCapture log;
  auto started = start(controller_, "127.0.0.1", port_, 200ms);
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_FALSE(started->listening);
  EXPECT_EQ(started->address, address_of("127.0.0.1", port_));
  const std::string waiting =
      fmt::format("web: bind 127.0.0.1:{}: Address already in use — trying again every 0.2 s", port_);
  EXPECT_EQ(log.count(waiting), 1u) << log.text();
  std::this_thread::sleep_for(700ms);  // some tries while it is held
  held.reset();
  const auto freed = Clock::now();
  ASSERT_TRUE(test::eventually([&] { return call("GET", "/").status == 200; }, 10s)) << log.text();
  std::printf("served %.2f s after the port was freed\n", seconds_since(freed));
  // Logged once the server is up, which may be just after its first answer.
  const std::string up = fmt::format("web interface: http://127.0.0.1:{}/", port_);
  EXPECT_TRUE(test::eventually([&] { return log.count(up) == 1; }, 5s)) << log.text();
  EXPECT_EQ(log.count(waiting), 1u);
}

TEST_F(Frame, TheOpenModeWarning) {
  EXPECT_EQ(open_mode_warning("0.0.0.0", 8090, false),
            "web: authentication is OFF — only this machine may connect to 0.0.0.0:8090; set auth.enabled: true to "
            "serve the network");
  EXPECT_TRUE(open_mode_warning("::", 1, false));
  for (const char* bind : {"127.0.0.1", "localhost", "::1"}) EXPECT_FALSE(open_mode_warning(bind, 8090, false));
  for (const char* bind : {"0.0.0.0", "127.0.0.1"}) EXPECT_FALSE(open_mode_warning(bind, 8090, true));
}

// How long the slow routes of `waits` take: far longer than a starved
// machine's worst stall, so that a worker they held is plain to see.
constexpr auto kSlowReply = 5s;

// What the slow routes of `waits` count: their handlers entered, and the
// blocking calls running now and at most at once.
struct Slow {
  std::atomic<int> entered{0};
  std::atomic<int> pooled{0};
  std::atomic<int> most_pooled{0};
};

// Routes that show how the frame carries out each kind of reply.
Routes waits(std::atomic<int>& polls, const std::string& file,
             const std::shared_ptr<Slow>& slow = std::make_shared<Slow>()) {
  return {
      Route(Method::get, "/quick", Group::unguarded, [](const Request&) { return Reply(200, "{}"); }),
      Route(Method::get, "/pause", Group::unguarded,
            [slow](const Request&) {
              ++slow->entered;
              Reply r(200, "{\"late\":true}");
              r.pause = kSlowReply;
              return r;
            }),
      Route(Method::get, "/pool", Group::unguarded,
            [slow](const Request&) {
              ++slow->entered;
              const int now = ++slow->pooled;
              for (int most = slow->most_pooled; now > most && !slow->most_pooled.compare_exchange_weak(most, now);) {
              }
              std::this_thread::sleep_for(kSlowReply);  // blocking work
              --slow->pooled;
              return Reply(200, "{\"pool\":true}");
            },
            false, Runs::pool),
      Route(Method::get, "/poll", Group::unguarded,
            [&polls](const Request&) {
              Reply r;
              auto job = std::make_shared<Poll>();
              job->interval = 20ms;
              job->ready = [&polls]() -> std::optional<Reply> {
                if (++polls < 5) return std::nullopt;
                return Reply(200, fmt::format("{{\"polls\":{}}}", polls.load()));
              };
              r.later = job;
              return r;
            }),
      Route(Method::get, "/stream", Group::unguarded,
            [](const Request&) {
              Reply r;
              r.content_type = "text/plain";
              auto job = std::make_shared<Stream>();
              job->interval = 5ms;
              job->next = [n = 0]() mutable {
                ++n;
                if (n % 2 == 0) return Chunk{};  // nothing yet
                return Chunk{fmt::format("part{};", n), n >= 7};
              };
              r.later = job;
              return r;
            }),
      Route(Method::get, "/file", Group::unguarded,
            [file](const Request&) {
              Reply r;
              r.content_type = "video/mp2t";
              r.headers.push_back({"Content-Disposition", "attachment; filename=\"a.ts\""});
              r.later = File{file};
              return r;
            }),
      Route(Method::get, "/missing", Group::unguarded,
            [](const Request&) {
              Reply r;
              r.later = File{"/nonexistent/quorvel/clip.ts"};
              return r;
            }),
      Route(Method::get, "/throws", Group::unguarded,
            [](const Request&) -> Reply { throw std::runtime_error("boom"); }),
      Route(Method::post, "/echo", Group::unguarded, [](const Request& r) { return Reply(200, r.body); }),
      Route(Method::get, "/big", Group::unguarded,
            [](const Request&) { return Reply(200, std::string(1 << 20, 'b')); }),
  };
}

TEST_F(Frame, RepliesCarriedOutOverTimeHoldNoWorker) {
  std::atomic<int> polls{0};
  const std::string file = dir_ / "clip.ts";
  test::write_file(file, std::vector<std::uint8_t>(300000, 0x47));
  const auto counts = std::make_shared<Slow>();
  serve(document(false), waits(polls, file, counts));

  // Two pauses and two blocking calls at once, beside quick calls: the two
  // workers stay free, and the pool runs its work side by side.
  const auto t0 = Clock::now();
  std::vector<std::thread> slow;
  std::vector<test::HttpReply> replies(4);
  std::atomic<int> done{0};
  const auto begin = [&](int i, const char* target) {
    slow.emplace_back([&, i, target] {
      replies[i] = test::http(port_, "GET", target, {}, {}, 60s);
      ++done;
    });
  };
  // Quick calls while the slow ones are under way: with both workers held
  // they would wait out the 5 s.
  const auto quick_meanwhile = [&](const char* beside) {
    const auto q0 = Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/quick").status, 200) << beside;
    EXPECT_LT(seconds_since(q0), 3.0) << beside;
  };
  begin(0, "/pause");
  begin(1, "/pause");
  ASSERT_TRUE(test::eventually([&] { return counts->entered == 2; }, 20s)) << counts->entered;
  quick_meanwhile("two pauses");
  begin(2, "/pool");
  begin(3, "/pool");
  // All four under way before any has answered: none waited for another.
  ASSERT_TRUE(test::eventually([&] { return counts->entered == 4; }, 20s)) << counts->entered;
  EXPECT_EQ(done, 0) << "a slow reply came before all four had begun";
  quick_meanwhile("two pauses and two blocking calls");
  for (auto& t : slow) t.join();
  EXPECT_EQ(replies[0].body, "{\"late\":true}");
  EXPECT_EQ(replies[1].body, "{\"late\":true}");
  EXPECT_EQ(replies[2].body, "{\"pool\":true}");
  EXPECT_EQ(replies[3].body, "{\"pool\":true}");
  EXPECT_EQ(counts->most_pooled, 2) << "the pool ran its work one after the other";
  EXPECT_GE(seconds_since(t0), 5.0);  // the pause is carried out

  EXPECT_EQ(call("GET", "/poll").body, "{\"polls\":5}");

  const auto stream = call("GET", "/stream");
  EXPECT_EQ(stream.header("transfer-encoding"), "chunked");
  EXPECT_EQ(stream.body, "part1;part3;part5;part7;");

  const auto clip = call("GET", "/file");
  EXPECT_EQ(clip.status, 200);
  EXPECT_EQ(clip.body.size(), 300000u);
  EXPECT_EQ(clip.header("content-disposition"), "attachment; filename=\"a.ts\"");
  const auto head = call("HEAD", "/file");
  EXPECT_EQ(head.header("content-length"), "300000");
  EXPECT_EQ(head.body, "");
  const auto missing = call("GET", "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.starts_with("{\"error\":\"cannot open /nonexistent/quorvel/clip.ts: ")) << missing.body;

  const auto thrown = call("GET", "/throws");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "{\"error\":\"internal error: boom\"}");
}

TEST_F(Frame, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> polls{0};
  serve(document(false), waits(polls, ""));
  const int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string two =
      "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nabc";
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  const std::string raw = test::read_all(fd, 10s);
  ::close(fd);
  const std::size_t second = raw.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_EQ(test::parse_reply(raw.substr(second)).body, "abc");
}

TEST_F(Frame, RequestsThatAreNotHttpAreRefusedAndClosed) {
  serve(document(false));
  struct Case {
    std::string request, expected;
  };
  for (const Case& c :
       {Case{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        Case{"GE(T / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
        Case{"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: nine\r\n\r\n", "HTTP/1.1 400 "},
        // Bodies framed other than by plain chunking, which
        // a reader in front could split differently.
        Case{"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
             "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             "HTTP/1.1 501 "},
        Case{"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
        Case{"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "HTTP/1.1 400 "},
        Case{"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
             "0\r\n\r\n",
             "HTTP/1.1 400 "}}) {
    const int fd = test::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    (void)::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    const std::string raw = test::read_all(fd, 10s);
    ::close(fd);
    EXPECT_TRUE(raw.starts_with(c.expected)) << raw.substr(0, 200);
    EXPECT_NE(raw.find("Connection: close"), std::string::npos);
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << raw;
  }
  EXPECT_EQ(call("GET", "/").status, 200);
}

TEST_F(Frame, BodiesAboveTheLimitAre413AndCurlNeverWaitsForContinue) {
  std::atomic<int> polls{0};
  serve(document(false), waits(polls, ""));
  struct Case {
    std::size_t bytes;
    std::string expected;  // status, then the body's first bytes
  };
  for (const Case& c : {Case{3000000, "413 Failed to buffer the request body: length limit exceeded"},
                        Case{1500000, "200 xxxx"}, Case{2097153, "413 Failed"}}) {
    const std::string body = dir_ / "body";
    test::write_file(body, std::vector<std::uint8_t>(c.bytes, 'x'));
    const std::string out = dir_ / "out";
    const std::string line = test::run(fmt::format(
        "curl -s -o {} -w '%{{http_code}} %{{time_total}}' --expect100-timeout 30 -H 'Content-Type: application/json' "
        "--data-binary @{} http://127.0.0.1:{}/echo",
        out, body, port_));
    const auto reply = test::read_file(out);
    const std::string start(reply.begin(), reply.begin() + std::min<std::size_t>(reply.size(), 60));
    EXPECT_EQ(line.substr(0, 4) + start.substr(0, c.expected.size() - 4), c.expected) << line;
    // curl asks "Expect: 100-continue" for these sizes and, told to, waits
    // 30 s unless it is answered (the server gives up on the body after its
    // 10 s grace first).
    EXPECT_LT(std::stod(line.substr(4)), 8.0) << line;
  }
  // A chunked body that outgrows the limit is refused the same way.
  const std::string big = dir_ / "big";
  test::write_file(big, std::vector<std::uint8_t>(2200000, 'y'));
  const std::string code = test::run(fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}' -H 'Transfer-Encoding: chunked' --data-binary @{} "
      "http://127.0.0.1:{}/echo",
      big, port_));
  EXPECT_EQ(code, "413");
}

// A client with a small receive buffer that asks twenty times for /big
// (20 MiB, far more than the socket buffers hold) and never reads; -1 when
// it cannot connect.
int deaf_client(std::uint16_t port) {
  const int fd = test::connect_loopback(port, nullptr, 4096);
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(Frame, SilentAndNonReadingConnectionsAreDroppedAndLeaveNoDescriptor) {
  std::atomic<int> polls{0};
  Options options;
  // Long enough that all 250 are open before the first is dropped, on a
  // machine that takes its time to open them.
  options.header_timeout = 3s;
  options.write_timeout = 3s;
  options.max_per_address = 1000;  // every connection comes from 127.0.0.1 here
  const std::size_t before = test::open_fds();
  serve(document(false), waits(polls, ""), options);
  EXPECT_EQ(call("GET", "/quick").status, 200);  // whatever a first request opens for good
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 5s));
  const std::size_t serving = test::open_fds();

  std::vector<int> silent, deaf;
  for (int i = 0; i < 200; ++i) silent.push_back(test::connect_loopback(port_));
  // Clients that ask for far more than their buffers hold and never read.
  for (int i = 0; i < 50; ++i) {
    deaf.push_back(deaf_client(port_));
    ASSERT_GE(deaf.back(), 0);
  }
  for (int fd : silent) ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::eventually([&] { return server_->connections() >= 200; }, 5s)) << server_->connections();

  // The server answers throughout.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/quick").status, 200);
  EXPECT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 20s)) << server_->connections();
  EXPECT_EQ(call("GET", "/quick").status, 200);

  // Every dropped connection was closed by the server: the client sees the end.
  std::size_t ended = 0;
  for (int fd : silent) {
    char c;
    ended += ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_EQ(ended, silent.size());
  for (int fd : silent) ::close(fd);
  for (int fd : deaf) ::close(fd);
  EXPECT_TRUE(test::eventually([&] { return test::open_fds() <= serving; }, 5s)) << test::open_fds() << " " << serving;
  server_.reset();
  EXPECT_TRUE(test::eventually([&] { return test::open_fds() <= before + 1; }, 5s)) << test::open_fds() << " " << before;
}

// A quick route and a stream that never ends (a busy connection).
Routes quick_and_endless() {
  return {
      Route(Method::get, "/quick", Group::unguarded, [](const Request&) { return Reply(200, "{}"); }),
      Route(Method::get, "/endless", Group::unguarded,
            [](const Request&) {
              Reply r;
              r.content_type = "text/plain";
              auto job = std::make_shared<Stream>();
              job->interval = 50ms;
              job->next = [] { return Chunk{"tick;", false}; };
              r.later = job;
              return r;
            }),
  };
}

// Whether the server has closed `fd` (the client reads the end).
bool closed_by_server(int fd, std::chrono::milliseconds limit = 5s) {
  return test::eventually(
      [fd] {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      limit);
}

// What the peer sends on `fd` until it holds `end`, closes, or `limit`
// passes: one reply on a connection kept alive.
std::string read_through(int fd, std::string_view end, std::chrono::milliseconds limit) {
  std::string raw;
  const auto t0 = Clock::now();
  while (raw.find(end) == std::string::npos && Clock::now() - t0 < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

// A connection of `from` held busy by an endless stream.
int busy_from(std::uint16_t port, const char* from) {
  const int fd = test::connect_loopback(port, from);
  const std::string get = "GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  char buf[256];
  (void)::recv(fd, buf, sizeof buf, 0);  // its first piece: it is being served
  return fd;
}

TEST_F(Frame, AtTheLimitTheLongestIdleGivesWayAndBusyOnesNever) {
  Options options;
  options.max_connections = 3;
  serve(document(false), quick_and_endless(), options);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(test::connect_loopback(port_, fmt::format("127.0.0.{}", 10 + i).c_str()));
    ASSERT_TRUE(test::eventually([&] { return server_->connections() == held.size(); }, 5s));
  }
  // A new caller is served; the one that waited longest is closed for it.
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.20").status, 200);
  EXPECT_TRUE(closed_by_server(held[0]));
  EXPECT_FALSE(closed_by_server(held[1], 200ms));
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 5s));

  // Connections being served never give way: beyond them a new one is
  // closed at once.
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) busy.push_back(busy_from(port_, "127.0.0.10"));
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.20").status, 0);
  for (int fd : busy) EXPECT_FALSE(closed_by_server(fd, 100ms));
  for (int fd : busy) ::close(fd);
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 5s));
  EXPECT_EQ(call("GET", "/quick").status, 200);
}

// One address holds at most `max_per_address`: it cannot fill the server,
// and a new connection of its own takes the place of its oldest idle one.
TEST_F(Frame, OneAddressCannotFillTheServer) {
  Options options;
  options.max_connections = 50;
  options.max_per_address = 4;
  serve(document(false), quick_and_endless(), options);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(test::connect_loopback(port_, "127.0.0.2"));
    ASSERT_GE(idle.back(), 0);
  }
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 4; }, 5s)) << server_->connections();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(closed_by_server(idle[i])) << i;  // oldest first
  for (int i = 6; i < 10; ++i) EXPECT_FALSE(closed_by_server(idle[i], 50ms)) << i;

  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.3").status, 200);
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.2").status, 200);
  EXPECT_TRUE(closed_by_server(idle[6]));

  // An address whose connections are all being served is refused beyond
  // its bound; the others are not.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 5s));
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(busy_from(port_, "127.0.0.2"));
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 2s, "127.0.0.2").status, 0);
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.3").status, 200);
  for (int fd : busy) ::close(fd);
}

// Floods of idle connections from many addresses at the limit, their header
// time-outs firing together and evictions on both worker threads, while a
// caller of another address polls: every answer comes, none held anywhere
// near as long as a stalled worker or a lost connection would hold it (a
// starved machine may take a second or two over one).
TEST_F(Frame, FloodsOfIdleConnectionsAtTheLimitNeitherCrashNorStallOtherCallers) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 8192);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  ASSERT_GE(wanted, 4096u) << "needs 4096 descriptors";
  Options options;
  options.header_timeout = 400ms;
  serve(document(false), quick_and_endless(), options);

  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0}, late{0}, missing{0};
  std::thread poller([&] {
    while (flooding) {
      const auto t0 = Clock::now();
      const auto reply = test::http(port_, "GET", "/quick", {}, {}, 15s, "127.0.0.250");
      const double took = seconds_since(t0);
      if (reply.status != 200) {
        ++missing;
      } else {
        ++answered;
        if (took > 5.0) ++late;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // At least a dozen rounds, and on until the caller has been answered ten
  // times (a slow build answers fewer a round).
  for (int round = 0; round < 60 && (round < 12 || answered < 10); ++round) {
    // 1,500 connections from 30 addresses: three times the per-address
    // bound each, past the server's limit of 1,000.
    std::vector<int> fds;
    for (int i = 0; i < 1500; ++i) {
      const int fd = test::connect_loopback(port_, fmt::format("127.0.1.{}", 1 + i % 30).c_str());
      if (fd >= 0) fds.push_back(fd);
      // Some send half a header and stop.
      if (fd >= 0 && i % 7 == 0) (void)::send(fd, "GET / HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(round % 2 == 0 ? 450ms : 150ms);  // time-outs fire, or not yet
    for (int fd : fds) ::close(fd);
  }
  flooding = false;
  poller.join();
  EXPECT_GE(answered.load(), 10);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(late.load(), 0);
  EXPECT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 10s)) << server_->connections();
  EXPECT_EQ(call("GET", "/quick").status, 200);
}

// A POST /echo of `length` bytes from `from` whose header is sent whole; its
// body is the caller's to send.
int post_begun(std::uint16_t port, const char* from, std::size_t length) {
  const int fd = test::connect_loopback(port, from);
  if (fd < 0) return fd;
  const std::string head =
      fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length);
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  return fd;
}

// A body is closed once it falls behind the least rate by more than the
// grace; one that keeps up passes however long it takes, and a whole
// 2 MiB body sent at once passes too. What is shed is logged in one line,
// not one per connection.
TEST_F(Frame, ABodySlowerThanTheLeastRateIsClosedAndOneThatKeepsUpPasses) {
  test::LogCapture log;
  std::atomic<int> polls{0};
  Options options;
  options.min_body_rate = 8192;
  options.body_grace = 1s;
  serve(document(false), waits(polls, ""), options);

  // A byte every 100 ms: closed once the grace is spent, and not before
  // (the clock starts before the header is sent); one never closed, or
  // closed only at the body time-out, runs past the bound.
  const auto t0 = Clock::now();
  const int slow = post_begun(port_, "127.0.0.2", 100000);
  bool closed = false;
  while (!closed && seconds_since(t0) < 10) {
    closed = ::send(slow, "x", 1, MSG_NOSIGNAL) < 0 || closed_by_server(slow, 100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(seconds_since(t0), 0.9);
  EXPECT_LT(seconds_since(t0), 8.0);
  ::close(slow);

  // 60 KiB in pieces of 2 KiB every 100 ms (20 KiB a second, the least
  // rate's 8 KiB and more): three times the grace, never behind, however
  // late a busy machine sends a piece or two.
  constexpr int kPieces = 30;
  const int steady = post_begun(port_, "127.0.0.3", kPieces * 2048);
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_EQ(::send(steady, std::string(2048, 's').data(), 2048, MSG_NOSIGNAL), 2048) << i;
    std::this_thread::sleep_for(100ms);
  }
  const auto reply = test::parse_reply(test::read_all(steady, 10s));
  ::close(steady);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(kPieces * 2048, 's'));

  // The largest body there is, from curl.
  const std::string body = dir_ / "body";
  test::write_file(body, std::vector<std::uint8_t>(kBodyLimit, 'x'));
  EXPECT_EQ(test::run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H 'Content-Type: application/json' "
                                  "--data-binary @{} http://127.0.0.1:{}/echo",
                                  body, port_)),
            "200");

  // Twenty more slow ones: the one line of the first stays the only one.
  std::vector<int> more;
  for (int i = 0; i < 20; ++i) more.push_back(post_begun(port_, "127.0.0.4", 100000));
  for (int fd : more) EXPECT_TRUE(closed_by_server(fd));
  for (int fd : more) ::close(fd);
  ASSERT_TRUE(test::eventually([&] { return log.text().find("web: shed ") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(1500ms);  // a report tick or two later
  std::size_t lines = 0;
  for (const auto& line : log.lines()) lines += line.find("web: shed ") != std::string::npos;
  EXPECT_EQ(lines, 1u) << log.text();
  EXPECT_NE(log.text().find(" slow requests closed"), std::string::npos) << log.text();
}

// At a bound the connection furthest behind on a request, begun or not,
// gives way first, and one kept alive between requests only when no such
// one is left: then it is closed cleanly (the client reads the end, not a
// reset).
TEST_F(Frame, AtABoundTheRequestFurthestBehindGivesWayFirstAndAKeptAliveOneLast) {
  Options options;
  options.max_connections = 3;
  serve(document(false), quick_and_endless(), options);
  const auto settle = [&](std::size_t n) {
    ASSERT_TRUE(test::eventually([&] { return server_->connections() == n; }, 5s)) << server_->connections();
  };
  // A kept-alive connection that has been served, a slow body begun, and a
  // connection that has sent nothing yet, opened in that order.
  const int kept = test::connect_loopback(port_, "127.0.0.2");
  const std::string get = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(kept, get.data(), get.size(), MSG_NOSIGNAL);
  ASSERT_EQ(test::parse_reply(read_through(kept, "{}", 10s)).status, 200);
  const int slow = post_begun(port_, "127.0.0.3", 1000);
  (void)::send(slow, "x", 1, MSG_NOSIGNAL);
  settle(2);
  std::this_thread::sleep_for(100ms);
  const int fresh = test::connect_loopback(port_, "127.0.0.4");
  settle(3);
  std::this_thread::sleep_for(100ms);

  // Newcomers that send nothing either: the slow body goes first, then
  // the connection waiting longest for its first request, then the older
  // newcomer; the kept-alive one stays.
  std::vector<int> newcomers;
  for (const int expected : {slow, fresh, -1}) {
    newcomers.push_back(test::connect_loopback(port_, "127.0.0.5"));
    const int gone = expected >= 0 ? expected : newcomers.front();
    EXPECT_TRUE(closed_by_server(gone)) << expected;
    EXPECT_FALSE(closed_by_server(kept, 50ms)) << expected;
    std::this_thread::sleep_for(50ms);
  }
  // With the other two being served, a newcomer takes the kept-alive one's
  // place, which ends cleanly.
  for (std::size_t i = 1; i < newcomers.size(); ++i) {
    const std::string endless = "GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(newcomers[i], endless.data(), endless.size(), MSG_NOSIGNAL);
    char buf[256];
    ASSERT_GT(::recv(newcomers[i], buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.6").status, 200);
  char c;
  ASSERT_TRUE(closed_by_server(kept));
  EXPECT_EQ(::recv(kept, &c, 1, MSG_DONTWAIT), 0);  // an end, not ECONNRESET
  for (int fd : {kept, slow, fresh}) ::close(fd);
  for (int fd : newcomers) ::close(fd);
}

// A reply its client leaves waiting (it asked and does not read) is an
// exchange behind like a slow request: at a bound it gives way, the one
// waiting longest first; a stream that sends as it should does not.
TEST_F(Frame, AReplyItsClientLeavesWaitingGivesWayAtABound) {
  std::atomic<int> polls{0};
  Routes rows = waits(polls, "");
  for (Route& r : quick_and_endless()) rows.push_back(std::move(r));
  Options options;
  options.max_connections = 3;
  options.write_stall = 300ms;
  serve(document(false), std::move(rows), options);
  const int streaming = busy_from(port_, "127.0.0.2");
  // A second apart, so that a server that runs late still sees the first
  // one's write stall first.
  std::vector<int> deaf;
  for (int i = 0; i < 2; ++i) {
    deaf.push_back(deaf_client(port_));
    ASSERT_GE(deaf.back(), 0);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 3; }, 5s));
  std::this_thread::sleep_for(2s);  // both stalled far beyond the bound's patience
  // What the server had sent before it closed is read first.
  const auto ended = [](int fd) {
    return test::eventually(
        [fd] {
          char buf[65536];
          for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n < 0) return false;
          }
        },
        5s);
  };
  std::vector<int> newcomers;
  for (int i = 0; i < 2; ++i) {
    newcomers.push_back(test::connect_loopback(port_, "127.0.0.3"));
    EXPECT_TRUE(ended(deaf[i])) << i;
  }
  EXPECT_FALSE(closed_by_server(streaming, 100ms));
  const std::string get = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(newcomers[1], get.data(), get.size(), MSG_NOSIGNAL);
  EXPECT_EQ(test::parse_reply(test::read_all(newcomers[1], 5s)).status, 200);
  for (int fd : deaf) ::close(fd);
  for (int fd : newcomers) ::close(fd);
  ::close(streaming);
}

// The shape of a flood of slow bodies: more of them than the server has
// places, from several addresses, a byte each now and then and reconnecting
// when closed, while a caller of another address opens a fresh connection
// for each of twenty polls: every one is answered, none held for long.
// The grace outlasts the test, so only giving way makes a place: a caller
// refused at the bound gets no answer at all.
TEST_F(Frame, ANewCallerGetsInPastAnyNumberOfSlowBodies) {
  Options options;
  options.max_connections = 40;
  options.max_per_address = 8;
  options.body_grace = 30s;
  serve(document(false), quick_and_endless(), options);

  std::atomic<bool> flooding{true};
  std::atomic<long> reopened{0};
  std::thread flood([&] {
    // 6 addresses, 8 each: 48 slow bodies for 40 places.
    std::vector<std::pair<int, std::string>> fds;
    for (int i = 0; i < 48; ++i) fds.emplace_back(-1, fmt::format("127.0.3.{}", 1 + i % 6));
    while (flooding) {
      for (auto& [fd, from] : fds) {
        if (fd >= 0 && closed_by_server(fd, 0ms)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = post_begun(port_, from.c_str(), 1000000);
          ++reopened;
        } else {
          (void)::send(fd, "x", 1, MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    for (auto& [fd, from] : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 40; }, 20s)) << server_->connections();
  constexpr int kPolls = 20;
  int answered = 0, late = 0;
  for (int i = 0; i < kPolls; ++i) {
    const auto p0 = Clock::now();
    const auto reply = test::http(port_, "GET", "/quick", {}, {}, 10s, "127.0.0.250");
    answered += reply.status == 200;
    late += seconds_since(p0) > 5.0;
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(answered, kPolls);
  EXPECT_EQ(late, 0);
  EXPECT_GT(reopened.load(), 48);  // the flood was shed, and came back
  EXPECT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 10s)) << server_->connections();
}

// Under a flood of idle connections at the bound, a caller that keeps one
// connection alive and does not retry sends request after request on it:
// the flood's connections, which have begun nothing, give way before it.
TEST_F(Frame, AKeptAliveCallerKeepsItsConnectionUnderAFloodAtTheBound) {
  Options options;
  options.max_connections = 20;
  serve(document(false), quick_and_endless(), options);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<int> fds(40, -1);
    while (flooding) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && closed_by_server(fds[i], 0ms)) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] < 0) fds[i] = test::connect_loopback(port_, fmt::format("127.0.4.{}", 1 + i % 4).c_str());
      }
      std::this_thread::sleep_for(5ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 20; }, 5s));
  const int fd = test::connect_loopback(port_, "127.0.0.250");
  const std::string get = "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) break;
    if (test::parse_reply(read_through(fd, "{}", 5s)).status != 200) break;
    ++answered;
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  flood.join();
  ::close(fd);
  EXPECT_EQ(answered, 20);
}

// RFC 9112: an HTTP/1.1 request carries exactly one Host, an authority.
TEST_F(Frame, ARequestWithoutOneHostThatIsAnAuthorityIs400) {
  std::atomic<int> polls{0};
  serve(document(false), waits(polls, ""));
  const struct {
    std::string head, expected;
  } cases[] = {
      {"GET /quick HTTP/1.1\r\n", "HTTP/1.1 400 "},
      {"GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 38\r\n\r\nBad request: more than one Host header"},
      {"GET /quick HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: localhost\r\n", "HTTP/1.1 400 "},
      {"GET /quick HTTP/1.1\r\nHost: 127.0.0.1 x\r\n", "HTTP/1.1 400 "},
      {"GET /quick HTTP/1.1\r\nHost: 127.0.0.1:8o\r\n", "HTTP/1.1 400 "},
      {"GET /quick HTTP/1.1\r\nHost: ::1\r\n", "HTTP/1.1 400 "},
      {"GET /quick HTTP/1.0\r\n", "HTTP/1.1 200 "},  // HTTP/1.0 may leave it out
      {"GET /quick HTTP/1.1\r\nHost: [::1]:80\r\n", "HTTP/1.1 200 "},
      {"GET /quick HTTP/1.1\r\nhost: LOCALHOST.:8080\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    const int fd = test::connect_loopback(port_);
    const std::string request = c.head + "Connection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string raw = test::read_all(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(raw.starts_with(c.expected)) << c.head << raw.substr(0, 200);
  }
}

// A file reply of a name in `dir`.
Routes files_in(const std::string& dir) {
  return {Route(Method::get, "/files/{name}", Group::unguarded, [dir](const Request& r) {
    Reply reply;
    reply.later = File{std::filesystem::path(dir) / std::string(*r.segment("name"))};
    return reply;
  })};
}

TEST_F(Frame, AFileReplySendsARegularFileItselfNeverALinksTarget) {
  test::TempDir dir;
  test::TempDir outside;
  test::write_file(dir / "plain.ts", {'o', 'k'});
  test::write_file(outside / "secret.ts", {'n', 'o'});
  std::filesystem::create_symlink(outside / "secret.ts", dir / "link.ts");
  std::filesystem::create_directory(dir / "folder.ts");
  ASSERT_EQ(::mkfifo((dir / "pipe.ts").c_str(), 0600), 0);
  serve(document(false), files_in(dir.path().string()));

  EXPECT_EQ(call("GET", "/files/plain.ts").body, "ok");
  const struct {
    std::string name, reason;
  } refused[] = {
      {"link.ts", "Too many levels of symbolic links"},
      {"folder.ts", "Is a directory"},
      {"pipe.ts", "Invalid argument"},  // answered at once, not held waiting for a writer
  };
  for (const auto& c : refused) {
    const auto reply = test::http(port_, "GET", "/files/" + c.name, {}, {}, 5s);
    EXPECT_EQ(reply.status, 404) << c.name;
    EXPECT_EQ(reply.body, json::Value({{"error", fmt::format("cannot open {}: {}", dir / c.name, c.reason)}}).dump())
        << c.name;
  }
}

TEST_F(Frame, AFileTakingLongerThanTheWriteTimeoutArrivesWhileTheClientReads) {
  test::TempDir dir;
  constexpr std::size_t kSize = 16u << 20;
  std::vector<std::uint8_t> bytes(kSize);
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  test::write_file(dir / "long.ts", bytes);
  Options options;
  options.write_timeout = 3s;
  serve(document(false), files_in(dir.path().string()), options);

  // A client that takes a little at a time, 2 MiB a second: the whole
  // transfer lasts more than twice the write timeout, no single piece waits
  // anywhere near one (three seconds leave room for a loaded machine that
  // runs the reader late).
  const int fd = test::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /files/long.ts HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  const auto t0 = Clock::now();
  constexpr double kRate = 2 << 20;  // bytes a second
  for (;;) {
    char buf[1 << 20];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    // The slow reader itself: on when it has had its rate's worth.
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(raw.size()) / kRate)));
    if (seconds_since(t0) > 60) break;
  }
  ::close(fd);
  const auto reply = test::parse_reply(raw);
  EXPECT_EQ(reply.status, 200);
  // The case this is about: far longer than the timeout.
  EXPECT_GT(seconds_since(t0), 2.0 * std::chrono::duration<double>(options.write_timeout).count());
  ASSERT_EQ(reply.body.size(), kSize);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(reply.body.data())));
}

}  // namespace
}  // namespace quorvel::web
