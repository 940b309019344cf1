/*
 * Exercises the socket helpers over real loopback sockets: splitting and resolving endpoints,
 * dialling, accepting, reading, writing and datagrams. Tests that need a server take a listener on
 * a port the OS picks, dial it with connect() and fetch the server side with accept_one(). Results
 * carry either a value or an error whose full() text is compared. A read that times out is a
 * value, not an error, and differs from the end of a stream by its timed_out flag.
 */
#include "io/net.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener on a port of the OS's choosing, and its port.
std::pair<Socket, std::uint16_t> loopback_listener() {
  // Port 0 lets the OS pick a free port, so the real one has to be read back from the bound
  // socket.
  auto listener = listen_tcp("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().full();
  auto at = local_address(*listener);
  const auto port = split_endpoint(at->text())->second;
  return {std::move(*listener), port};
}

// The next connection of a non-blocking listener, within a few seconds.
Accepted accept_one(const Socket& listener) {
  std::optional<Accepted> got;
  test::eventually([&] {
    // There are two layers to look through: the outer one is empty on an error, the inner one when
    // no connection is pending. Either way the loop tries again.
    auto a = accept(listener);
    if (a && *a) got = std::move(*a);
    return got.has_value();
  }, 5000ms);
  EXPECT_TRUE(got.has_value());
  return got ? std::move(*got) : Accepted{};
}

TEST(Net, EndpointsSplitAtTheLastColon) {
  // Cutting at the last colon keeps the colons of an IPv6 address in the host, whose brackets are
  // then dropped. The port must be digits to its end and fit 16 bits: "12a" and 70000 are refused,
  // and 0 is allowed.
  const struct {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> parts;
  } cases[] = {
      {"127.0.0.1:9710", std::make_pair("127.0.0.1", 9710)},
      {"localhost:1", std::make_pair("localhost", 1)},
      {"[::1]:80", std::make_pair("::1", 80)},
      {"0.0.0.0:0", std::make_pair("0.0.0.0", 0)},
      {"no-port", std::nullopt},
      {"host:", std::nullopt},
      {"host:70000", std::nullopt},
      {"host:12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_endpoint(c.text), c.parts) << c.text;
}

TEST(Net, ResolvesNumericAndLocalNamesAndRefusesAMissingPort) {
  auto v4 = resolve("127.0.0.1:9710");
  ASSERT_TRUE(v4) << v4.error().full();
  EXPECT_EQ(v4->text(), "127.0.0.1:9710");
  auto v6 = resolve("[::1]:80");
  ASSERT_TRUE(v6) << v6.error().full();
  // The brackets that splitting removes are put back in the text form, so the address can be
  // parsed again.
  EXPECT_EQ(v6->text(), "[::1]:80");
  EXPECT_TRUE(resolve("localhost:9"));
  auto bad = resolve("127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "invalid socket address");
}

TEST(Net, ConnectToAClosedPortGivesTheSystemText) {
  auto to = resolve("127.0.0.1:" + std::to_string(test::free_tcp_port()));
  auto dialled = connect(*to, 2000ms);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().full(), "Connection refused");
}

TEST(Net, ListenerAcceptsReadsWritesAndSeesTheEnd) {
  auto [listener, port] = loopback_listener();
  auto none = accept(listener);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());  // nothing pending: no wait

  auto client = connect(*resolve("127.0.0.1:" + std::to_string(port)), 2000ms);
  ASSERT_TRUE(client) << client.error().full();
  Accepted server = accept_one(listener);
  EXPECT_TRUE(server.peer.text().starts_with("127.0.0.1:"));

  std::vector<char> buffer(64);
  auto quiet = read(server.socket, buffer, 50ms);
  ASSERT_TRUE(quiet);
  // Nothing has been written yet, so the read ends after its 50 ms with a value marked as timed
  // out.
  EXPECT_TRUE(quiet->timed_out);

  ASSERT_TRUE(write_all(*client, "hello", 1000ms));
  auto got = read(server.socket, buffer, 2000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer.data(), got->bytes), "hello");

  // A second handle of the server side: closing it leaves the first
  // working; shutting it down ends the connection for both ends.
  auto second = server.socket.duplicate();
  ASSERT_TRUE(second);
  second->close();
  ASSERT_TRUE(write_all(server.socket, "still", 1000ms));
  auto back = read(*client, buffer, 2000ms);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(buffer.data(), back->bytes), "still");
  auto third = server.socket.duplicate();
  third->shutdown();
  auto end = read(*client, buffer, 2000ms);
  ASSERT_TRUE(end);
  // The end of the stream is a read of 0 bytes that did not time out; the flag is what tells it
  // from a quiet connection.
  EXPECT_FALSE(end->timed_out);
  EXPECT_EQ(end->bytes, 0u);
}

TEST(Net, ATakenPortIsRefusedWithTheSystemText) {
  auto [listener, port] = loopback_listener();
  auto again = listen_tcp("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "Address already in use");
}

TEST(Net, AWriteToAPeerThatNeverReadsEndsAtItsTimeOut) {
  auto [listener, port] = loopback_listener();
  // Set on the listener before the dial, since an accepted socket takes its receive buffer size
  // from there. The less the peer can hold unread, the sooner the writer blocks.
  const int small = 4096;
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto client = connect(*resolve("127.0.0.1:" + std::to_string(port)), 2000ms);
  ASSERT_TRUE(client);
  Accepted server = accept_one(listener);  // accepted, never read

  const std::string lot(16 << 20, 'x');  // far beyond every buffer on the way
  const auto before = Clock::now();
  auto written = write_all(*client, lot, 300ms);
  const auto took = Clock::now() - before;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full(), "write timed out");
  // The lower bound leaves 50 ms of slack under the 300 ms asked for; the upper one shows that
  // partial progress does not stretch the wait without limit.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(Net, ADialEndsWhenTheStopFlagIsRaised) {
  // A listener whose backlog is full leaves further dials unanswered.
  auto [listener, port] = loopback_listener();
  ::listen(listener.fd(), 0);
  const auto to = *resolve("127.0.0.1:" + std::to_string(port));
  // The dialled sockets are kept open here. Closing them would not be the same test, as the queue
  // has to stay full for the dial below to hang.
  std::vector<Socket> filling;
  for (int i = 0; i < 4; ++i) {
    auto s = connect(to, 300ms);
    if (s) filling.push_back(std::move(*s));
  }
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    stop.store(true);
  });
  const auto before = Clock::now();
  auto dialled = connect(to, 5000ms, &stop);
  const auto took = Clock::now() - before;
  // The thread must be joined before the skip below, which returns from the test: destroying a
  // thread that is still joinable ends the program.
  raiser.join();
  if (dialled) GTEST_SKIP() << "the host answered a dial beyond the backlog";
  EXPECT_EQ(dialled.error().full(), "interrupted");
  // The dial had 5 s, and the flag went up after about 200 ms, so ending within 2 s shows that the
  // flag ended it.
  EXPECT_LT(took, 2s);
}

TEST(Net, DatagramsGoOneByOneEmptyOnesIncluded) {
  auto a = bind_udp("127.0.0.1:0");
  auto b = bind_udp("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  const auto to = *local_address(*b);
  ASSERT_TRUE(send_to(*a, "one\ntwo", to));
  ASSERT_TRUE(send_to(*a, "", to));
  std::vector<char> buffer(1024);
  auto first = receive_from(*b, buffer, 2000ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer.data(), first->bytes), "one\ntwo");
  EXPECT_EQ(first->from.text(), local_address(*a)->text());
  auto empty = receive_from(*b, buffer, 2000ms);
  ASSERT_TRUE(empty);
  // An empty datagram also reads as 0 bytes, but here that is a message and not an end, so the
  // flag must be false.
  EXPECT_FALSE(empty->timed_out);
  EXPECT_EQ(empty->bytes, 0u);
  auto quiet = receive_from(*b, buffer, 20ms);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
}

}  // namespace
}  // namespace quorvel::net
