#include "web/preview_routes.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/controller.hpp"
#include "support/test_util.hpp"
#include "support/web_fixture.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> grey(std::uint32_t w, std::uint32_t h, std::uint8_t y) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 3 / 2, 128);
  std::fill_n(px.begin(), std::size_t{w} * h, y);
  return px;
}

// Pushes a picture of luma `y` until the preview takes it (it takes at most
// its rate); the preview's new sequence number.
std::uint64_t put_picture(preview::Preview& p, std::uint8_t y) {
  const std::uint64_t before = p.latest().seq;
  EXPECT_TRUE(test::eventually(
      [&] {
        p.push_i420(64, 48, grey(64, 48, y));
        return p.latest().seq != before;
      },
      5s));
  return p.latest().seq;
}

TEST(PreviewTap, TrailingMjpgGoesAndTheRestStays) {
  const struct {
    std::string_view segment, tap;
  } cases[] = {
      {"encoder", "encoder"},       {"encoder.mjpg", "encoder"},     {"delay-pre.mjpg", "delay-pre"},
      {"delay.mjpg.mjpg", "delay"}, {".mjpg", ""},                   {"audio", "audio"},
      {"delay.MJPG", "delay.MJPG"}, {"delay.mjpg.x", "delay.mjpg.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_tap(c.segment), c.tap) << c.segment;
  EXPECT_EQ(no_preview("audio"), "no preview \"audio\" — delay|delay-pre|encoder|decoder");
}

TEST(PreviewChunk, PartHeaderJpegAndLineBreak) {
  const std::vector<std::uint8_t> jpeg{0xff, 0xd8, 0x00, 0xff, 0xd9};
  EXPECT_EQ(mjpeg_chunk(jpeg), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n" +
                                   std::string("\xff\xd8\x00\xff\xd9", 5) + "\r\n");
}

TEST(PreviewStream, EachPictureOnceOnlyTheNewestAndNothingBeforeTheFirst) {
  auto p = preview::Preview::make(64, 1000.0);
  Mjpeg stream(p);
  EXPECT_FALSE(stream.next());  // no picture yet

  put_picture(*p, 40);
  const auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, mjpeg_chunk(*p->latest().jpeg));
  EXPECT_FALSE(stream.next());  // unchanged: nothing again

  // Two pictures between two asks: only the newer one goes out.
  put_picture(*p, 120);
  put_picture(*p, 220);
  const auto newest = p->latest();
  const auto second = stream.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, mjpeg_chunk(*newest.jpeg));
  EXPECT_FALSE(stream.next());

  // Streams are independent: a new one starts from the current picture.
  Mjpeg other(p);
  EXPECT_EQ(other.next(), second);
}

// ---- Over HTTP ----

// One open stream: the request sent, what has come so far.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& target, const std::string& method = "GET",
               const char* from = nullptr, const std::string& header = {})
      : fd_(test::connect_loopback(port, from)) {
    const std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (header.empty() ? "" : header + "\r\n") + "\r\n";
    if (fd_ >= 0) ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { close(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `done` holds of what came, the peer closes or `limit`
  // passes; whether `done` holds.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(raw_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return done(raw_);
      }
      raw_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the server has ended the connection, keeping what came before.
  bool ended() {
    while (fd_ >= 0 && !closed_) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        raw_.append(buf, static_cast<std::size_t>(n));
      } else {
        closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
    }
    return fd_ < 0 || closed_;
  }

  bool headers_in(std::chrono::milliseconds limit) {
    return read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, limit);
  }
  // The head of the reply (status and headers).
  test::HttpReply head() const { return test::parse_reply(raw_.substr(0, raw_.find("\r\n\r\n") + 4)); }
  // The body so far with the chunk framing taken off.
  std::string body() const {
    const std::size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string out;
    for (std::size_t p = end + 4; p < raw_.size();) {
      const std::size_t eol = raw_.find("\r\n", p);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(raw_.substr(p, eol - p), nullptr, 16);
      if (size == 0 || eol + 2 + size > raw_.size()) break;
      out += raw_.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
    return out;
  }
  const std::string& raw() const { return raw_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string raw_;
  bool closed_ = false;
};

// Three channels, none running.
class PreviewRoutes : public test::WebTest {
 protected:
  void SetUp() override {
    auto d = document(false);
    d.channels.clear();
    for (std::uint32_t id : {1u, 2u, 3u}) d.channels.push_back(config::ChannelConfig::make(id));
    serve(d);
  }
  std::shared_ptr<preview::Preview> tap(std::uint32_t channel, std::string_view name) {
    return (*controller_->channel(channel))->preview(name);
  }
  // Reads the stream's first part: what the preview held when it came.
  std::string first_part(const std::string& target) {
    StreamClient s(port_, target);
    EXPECT_TRUE(s.read_until([&](const std::string&) { return s.body().ends_with("\r\n") && s.body().size() > 60; },
                             10s))
        << target;
    return s.body();
  }
};

TEST_F(PreviewRoutes, HeadersAtOnceTheFirstPartOnlyOnceAPictureExists) {
  StreamClient s(port_, "/preview/decoder");
  ASSERT_TRUE(s.headers_in(5s));
  const auto head = s.head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "multipart/x-mixed-replace; boundary=frame");
  EXPECT_EQ(head.header("cache-control"), "no-cache, no-store");
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  // Nothing while the preview has no picture (a bounded look).
  EXPECT_FALSE(s.read_until([](const std::string& r) { return r.size() > r.find("\r\n\r\n") + 4; }, 300ms));
  EXPECT_EQ(s.body(), "");

  const auto decoder = tap(1, "decoder");
  put_picture(*decoder, 90);
  const std::string part = mjpeg_chunk(*decoder->latest().jpeg);
  ASSERT_TRUE(s.read_until([&](const std::string&) { return s.body().size() >= part.size(); }, 10s));
  EXPECT_EQ(s.body(), part);
}

TEST_F(PreviewRoutes, TheFourTapsOfEachChannelByPathOrQuery) {
  // A different picture in every preview of channels 1 and 3.
  std::map<std::string, std::string> parts;
  std::uint8_t y = 20;
  for (std::uint32_t channel : {1u, 3u}) {
    for (const char* name : {"encoder", "decoder", "delay", "delay-pre"}) {
      const auto p = tap(channel, name);
      put_picture(*p, y += 20);
      parts[fmt::format("{}/{}", channel, name)] = mjpeg_chunk(*p->latest().jpeg);
    }
  }
  const struct {
    std::string target, part;
  } cases[] = {
      {"/preview/encoder", "1/encoder"},
      {"/preview/encoder.mjpg", "1/encoder"},
      {"/preview/delay", "1/delay"},
      {"/preview/delay?channel=3", "3/delay"},
      {"/preview/delay-pre.mjpg?channel=3&x=1", "3/delay-pre"},
      {"/preview/channels/3/delay-pre.mjpg?123", "3/delay-pre"},
      {"/preview/channels/1/decoder", "1/decoder"},
      {"/preview/channels/3/encoder.mjpg.mjpg", "3/encoder"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_part(c.target), parts[c.part]) << c.target;
}

TEST_F(PreviewRoutes, AnUnknownTapOrChannelIs404AndABadChannel400) {
  const struct {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/preview/audio", 404, "no preview \"audio\" — delay|delay-pre|encoder|decoder"},
      {"/preview/audio.mjpg", 404, "no preview \"audio\" — delay|delay-pre|encoder|decoder"},
      {"/preview/channels/2/Delay", 404, "no preview \"Delay\" — delay|delay-pre|encoder|decoder"},
      {"/preview/channels/9/delay", 404, "no channel 9 — this process has 1, 2, 3"},
      {"/preview/delay?channel=9", 404, "no channel 9 — this process has 1, 2, 3"},
      {"/preview/channels/x/delay", 400, "channel must be a number 1 or more, not \"x\""},
      {"/preview/delay?channel=0", 400, "channel must be a number 1 or more, not \"0\""},
  };
  for (const auto& c : cases) {
    const auto reply = call("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, json::Value({{"error", c.error}}).dump()) << c.target;
  }
}

TEST_F(PreviewRoutes, HeadGivesTheHeadersAndNoBody) {
  put_picture(*tap(1, "encoder"), 50);
  StreamClient s(port_, "/preview/encoder", "HEAD");
  ASSERT_TRUE(s.headers_in(5s));
  EXPECT_EQ(s.head().status, 200);
  EXPECT_EQ(s.head().header("content-type"), "multipart/x-mixed-replace; boundary=frame");
  // The connection stays for the next request, and no body comes.
  EXPECT_FALSE(s.read_until([](const std::string& r) { return r.size() > r.find("\r\n\r\n") + 4; }, 300ms));
}

TEST_F(PreviewRoutes, FiftyStreamsOpenedAndClosedLeaveNoDescriptor) {
  put_picture(*tap(2, "delay"), 70);
  const std::size_t before = test::open_fds();
  {
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < 50; ++i) {
      const std::string from = fmt::format("127.0.0.{}", 2 + i % 10);  // within the streams' bounds
      streams.push_back(std::make_unique<StreamClient>(port_, "/preview/channels/2/delay.mjpg", "GET", from.c_str()));
    }
    for (auto& s : streams) {
      ASSERT_TRUE(s->read_until([&](const std::string&) { return !s->body().empty(); }, 10s));
    }
    EXPECT_EQ(server_->connections(), 50u);
  }
  EXPECT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 10s)) << server_->connections();
  EXPECT_TRUE(test::eventually([&] { return test::open_fds() <= before; }, 10s)) << test::open_fds() << " " << before;
}

// Streams have places of their own, per address and in all: one beyond
// them is refused at once, and a place comes back when its stream ends,
// also when its client just goes away.
TEST_F(PreviewRoutes, StreamsBeyondTheirPlacesAre503AndAPlaceComesBackWhenItsStreamEnds) {
  Routes rows = preview_routes(PreviewLimits{2, 3});
  rows.push_back(Route(Method::get, "/quick", Group::unguarded, [](const Request&) { return Reply(200, "{}"); }));
  server_.reset();
  auto server = Server::start(controller_, "127.0.0.1", 0, std::move(rows));
  ASSERT_TRUE(server) << server.error().full();
  server_ = std::move(*server);
  port_ = server_->port();
  const std::string target = "/preview/channels/2/delay";
  const auto open = [&](const char* from) {
    auto s = std::make_unique<StreamClient>(port_, target, "GET", from);
    EXPECT_TRUE(s->headers_in(5s)) << from;
    return s;
  };
  const std::string per_address =
      R"({"error":"too many preview streams from this address: at most 2 at once; close one to open another"})";
  const std::string in_all =
      R"({"error":"too many preview streams: at most 3 at once in all; try again once one has closed"})";

  auto a1 = open("127.0.0.2");
  auto a2 = open("127.0.0.2");
  EXPECT_EQ(a1->head().status, 200);
  EXPECT_EQ(a2->head().status, 200);
  auto a3 = open("127.0.0.2");
  EXPECT_EQ(a3->head().status, 503);
  EXPECT_TRUE(a3->read_until([&](const std::string& r) { return r.ends_with(per_address); }, 5s)) << a3->raw();
  auto b1 = open("127.0.0.3");
  EXPECT_EQ(b1->head().status, 200);
  auto c1 = open("127.0.0.4");
  EXPECT_EQ(c1->head().status, 503);
  EXPECT_TRUE(c1->read_until([&](const std::string& r) { return r.ends_with(in_all); }, 5s)) << c1->raw();
  // Beyond them a HEAD is refused too; everything else is served as ever.
  EXPECT_EQ(test::http(port_, "HEAD", target, {}, {}, 5s, "127.0.0.4").status, 503);
  EXPECT_EQ(test::http(port_, "GET", "/quick", {}, {}, 5s, "127.0.0.4").status, 200);

  // A client that goes away gives its place back.
  a1->close();
  EXPECT_TRUE(test::eventually([&] { return open("127.0.0.4")->head().status == 200; }, 5s));
  EXPECT_TRUE(test::eventually([&] { return open("127.0.0.2")->head().status == 200; }, 5s));
}

class PreviewFlood : public test::WebTest {};

// The shape of a flood of streams with a viewer's session, more than the
// server has places, from a few addresses, reopened as they are closed:
// an operator polling twenty times on fresh connections from another
// address is answered every time, at the first try or soon after, none
// held for long. Streams being served
// never give way, so had they every place the poll would get no answer.
TEST_F(PreviewFlood, AViewersStreamsNeverHoldThePlacesAnOperatorNeeds) {
  config::Config d = document(true);
  add_user(d, "vera", "vera-viewer", "viewer");
  add_user(d, "otto", "otto-operator", "operator");
  d.channels = {config::ChannelConfig::make(1)};
  Options options;
  options.max_connections = 30;
  options.max_per_address = 16;
  serve(d, routes(), options);
  const std::uint16_t port = port_;
  const std::string viewer = session_of("vera", "vera-viewer");
  const std::string operator_ = session_of("otto", "otto-operator");

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    // 3 addresses, 16 each: 48 streams asked for 30 places.
    std::vector<std::unique_ptr<StreamClient>> streams(48);
    while (flooding) {
      for (std::size_t i = 0; i < streams.size(); ++i) {
        auto& s = streams[i];
        // Opened again once ended or refused.
        if (s && !s->ended() && !s->raw().starts_with("HTTP/1.1 503")) continue;
        s.reset();
        const std::string from = fmt::format("127.0.6.{}", 1 + i % 3);
        s = std::make_unique<StreamClient>(port, "/preview/channels/1/delay", "GET", from.c_str(), viewer);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // A poll's fresh connection whose request the server has yet to read is
  // a newcomer like the flood's own, and may give way to a younger one on
  // a starved machine: it is asked again, up to three times in all.
  constexpr int kPolls = 20, kTries = 3;
  int answered = 0, late = 0, tries = 0;
  for (int i = 0; i < kPolls; ++i) {
    for (int t = 0; t < kTries; ++t) {
      ++tries;
      const auto p0 = std::chrono::steady_clock::now();
      const auto reply = test::http(port, "GET", "/api/state", {operator_}, {}, 10s, "127.0.0.250");
      late += std::chrono::steady_clock::now() - p0 > 5s;
      if (reply.status == 200) {
        ++answered;
        break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(answered, kPolls);
  EXPECT_LT(tries, 2 * kPolls) << "most polls were not answered at the first try";
  EXPECT_EQ(late, 0);
}

class PreviewDeaf : public test::WebTest {};

TEST_F(PreviewDeaf, AClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  // Large pictures that change all the time, so the client's buffers fill.
  auto p = preview::Preview::make(1920, 1000.0);
  Options options;
  options.write_timeout = 500ms;
  serve(document(false), {Route(Method::get, "/deaf", Group::unguarded, [p](const Request&) { return mjpeg(p); })},
        options);
  std::atomic<bool> stop{false};
  std::thread pictures([&] {
    std::vector<std::uint8_t> px(1920 * 1080 * 3 / 2);
    std::uint32_t x = 1;
    while (!stop) {
      for (auto& b : px) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);  // noise
      p->push_i420(1920, 1080, px);
    }
  });
  const int fd = test::connect_loopback(port_);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /deaf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(test::eventually([&] { return server_->connections() == 1; }, 5s));
  // Never read: the server gives up on it.
  EXPECT_TRUE(test::eventually([&] { return server_->connections() == 0; }, 60s));
  stop = true;
  pictures.join();
  ::close(fd);
}

// A delay running on a test pattern, read by ffmpeg's MJPEG demultiplexer.
TEST(PreviewPeer, FfmpegReadsFourPicturesOfALiveDelay) {
  test::TempDir dir;
  config::Config d;
  d.web.enabled = false;
  d.tcp.enabled = false;
  d.auth.enabled = false;
  d.channels = {config::ChannelConfig::make(1)};
  d.channels[0].delay.source = "test:320x240@25";
  d.channels[0].delay.depth_s = 1.0;
  d.channels[0].delay.max_memory_mb = 256;
  d.channels[0].delay.ndi_name = fmt::format("qv-web-preview-{}", ::getpid());
  auto controller = controller::Controller::make(d, dir / "quorvel.json");
  auto server = Server::start(controller, "127.0.0.1", 0, routes());
  ASSERT_TRUE(server) << server.error().full();
  ASSERT_TRUE(controller->start_delay(audit::Actor::system("test"), 1));
  for (const char* target : {"/preview/channels/1/delay-pre.mjpg?123", "/preview/delay"}) {
    int rc = -1;
    const std::string out = test::run(fmt::format(
        "ffmpeg -nostdin -v error -f mpjpeg -i 'http://127.0.0.1:{}{}' -frames:v 4 -f framemd5 - 2>&1",
        (*server)->port(), target), &rc);
    EXPECT_EQ(rc, 0) << target << "\n" << out;
    std::size_t pictures = 0;
    for (std::size_t at = 0; (at = out.find("\n0,", at)) != std::string::npos; ++at) ++pictures;
    EXPECT_EQ(pictures, 4u) << target << "\n" << out;
  }
  (*server)->stop();
  controller->stop_all(audit::Actor::system("shutdown"));
}

}  // namespace
}  // namespace quorvel::web
