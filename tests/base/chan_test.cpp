/*
 * Checks how queues with separate sending and receiving ends answer when full, empty or closed,
 * and how one end learns that the other has gone. Copies of an end work on the same queue, so
 * items, closing and the drop count are common to them. Short sleeps in helper threads let one end
 * start waiting before the other acts; the long receive timeouts are upper limits that a wake
 * should cut short.
 */
#include "base/chan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvel::chan {
namespace {

using namespace std::chrono_literals;

TEST(Chan, FullQueueRefusesAndCounts) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // The refused item is not queued, only counted, and both ends read the same count. Items 1 and 2
  // then come out in the order they were sent.
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(tx.dropped(), 1u);
  EXPECT_EQ(rx.dropped(), 1u);
  EXPECT_EQ(rx.recv_for(10ms), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(rx.capacity(), 2u);
}

TEST(Chan, ReceiverSeesTheLastSenderGoAfterReadingWhatIsLeft) {
  auto [tx, rx] = bounded<std::string>(4);
  Sender<std::string> copy = tx;
  EXPECT_TRUE(copy.try_send("a"));
  tx.reset();
  EXPECT_FALSE(rx.disconnected());  // a copy is still there
  copy.reset();
  EXPECT_FALSE(rx.disconnected());  // an item is left
  EXPECT_EQ(rx.recv_for(10ms), "a");
  EXPECT_TRUE(rx.disconnected());
  // A receive on a disconnected queue returns at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(rx.recv_for(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(Chan, SendersSeeTheReceiverGo) {
  auto [tx, rx] = bounded<int>(4);
  {
    // Moving the receiver into this block destroys it at the closing brace, which closes the queue
    // for the sender.
    Receiver<int> gone = std::move(rx);
  }
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.send(1));
}

TEST(Chan, TimedReceiveWakesOnASend) {
  auto [tx, rx] = bounded<int>(1);
  std::thread producer([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    tx.try_send(7);
  });
  EXPECT_EQ(rx.recv_for(10s), 7);
  producer.join();
}

TEST(Chan, BlockingSendWaitsForRoomAndEndsOnClose) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The queue of one is full, so send(2) waits until 1 is taken. The thread gets a copy of the
  // sender because tx is used again below.
  std::thread producer([tx = tx] { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv_for(1s), 1);
  EXPECT_EQ(rx.recv_for(10s), 2);
  producer.join();
  ASSERT_TRUE(tx.try_send(3));
  std::thread blocked([tx = tx] { EXPECT_FALSE(tx.send(4)); });
  // Gives the thread time to block. Should close() come first, send still returns false, so the
  // result does not hang on timing.
  std::this_thread::sleep_for(20ms);
  rx.close();
  blocked.join();
}

TEST(Chan, UnboundedNeverRefuses) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.drain().size(), 10000u);
}

TEST(Chan, WaitOnSeveralReceivers) {
  auto [vtx, vrx] = bounded<int>(4);
  auto [atx, arx] = bounded<std::string>(4);
  // Waits on queues with different item types. It reports only that one is ready; the item must
  // still be taken from its own receiver.
  Any both(vrx, arx);
  EXPECT_FALSE(both.wait_for(10ms));
  // The only sender moves into the thread and goes away with it, which makes the disconnected
  // check after the join possible.
  std::thread producer([atx = std::move(atx)] {
    std::this_thread::sleep_for(20ms);
    atx.try_send("audio");
  });
  EXPECT_TRUE(both.wait_for(10s));
  EXPECT_EQ(arx.try_recv(), "audio");
  producer.join();
  // The audio producer is gone: that queue is ready (disconnected).
  EXPECT_TRUE(both.wait_for(10ms));
  EXPECT_TRUE(arx.disconnected());
  EXPECT_FALSE(vrx.disconnected());
}

TEST(Chan, SharedReceivingEndsTakeFromOneQueueAndCloseOnlyWhenAsked) {
  auto [tx, rx] = bounded<int>(4);
  // Sharing uses up the single receiver. Unlike that one, a shared copy going out of scope leaves
  // the queue open.
  SharedReceiver<int> first = std::move(rx).share();
  {
    SharedReceiver<int> second = first;  // a consumer that comes and goes
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(second.try_recv(), 1);
  }
  EXPECT_FALSE(first.closed());  // the gone copy did not close the queue
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_TRUE(tx.try_send(3));
  SharedReceiver<int> third = first;
  EXPECT_EQ(third.try_recv(), 2);  // every item reaches one of the copies
  EXPECT_EQ(first.drain(), std::vector<int>{3});

  // A close by any holder wakes a consumer waiting on another copy and
  // refuses every further send.
  std::thread closer([third] {
    std::this_thread::sleep_for(20ms);
    third.close();
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(first.recv_for(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  closer.join();
  EXPECT_TRUE(first.closed());
  EXPECT_FALSE(tx.try_send(4));
  EXPECT_TRUE(tx.closed());
}

TEST(Chan, DefaultSharedReceiverStandsForAClosedQueue) {
  // With no queue behind it, calls still give ordinary empty answers at once or within their
  // timeout.
  SharedReceiver<int> none;
  EXPECT_TRUE(none.closed());
  EXPECT_FALSE(none.recv_for(10ms).has_value());
  EXPECT_TRUE(none.drain().empty());
  EXPECT_EQ(none.capacity(), 0u);
}

}  // namespace
}  // namespace quorvel::chan
