/*
 * Checks a pool of byte buffers that hands back a spare block of exactly the size asked for,
 * counts the buffers it had to make, and holds a bounded number of spares. Giving puts a buffer
 * in; taking removes a matching one or makes it. The last test does both from two threads at once.
 */
#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::pool {
namespace {

TEST(Buffers, TakesBackBuffersOfTheAskedSize) {
  Buffers buffers(2);
  auto a = buffers.take(100);
  EXPECT_EQ(a.size(), 100u);
  const auto* where = a.data();
  buffers.give(std::move(a));
  EXPECT_EQ(buffers.spare(), 1u);
  auto b = buffers.take(100);
  EXPECT_EQ(b.data(), where);  // the same block again
  EXPECT_EQ(buffers.fresh(), 1u);
  // Another size is a fresh buffer; the spare one of the old size stays.
  buffers.give(std::move(b));
  auto c = buffers.take(50);
  EXPECT_EQ(c.size(), 50u);
  EXPECT_EQ(buffers.fresh(), 2u);
  EXPECT_EQ(buffers.spare(), 1u);
}

TEST(Buffers, KeepsAtMostItsLimitDroppingTheOldest) {
  Buffers buffers(2);
  buffers.give(std::vector<std::uint8_t>(10));
  buffers.give(std::vector<std::uint8_t>(20));
  buffers.give(std::vector<std::uint8_t>(30));
  buffers.give({});  // nothing to keep
  EXPECT_EQ(buffers.spare(), 2u);
  EXPECT_EQ(buffers.take(10).size(), 10u);  // the 10 went first
  // The limit of 2 left 20 and 30, so the take of 10 made the one new buffer. The two takes below
  // are served from the spares and leave the count at 1.
  EXPECT_EQ(buffers.fresh(), 1u);
  EXPECT_EQ(buffers.take(20).size(), 20u);
  EXPECT_EQ(buffers.take(30).size(), 30u);
  EXPECT_EQ(buffers.fresh(), 1u);
  Buffers none(0);
  none.give(std::vector<std::uint8_t>(10));
  EXPECT_EQ(none.spare(), 0u);
}

TEST(Buffers, CirculatesBetweenTwoThreads) {
  auto buffers = std::make_shared<Buffers>(4);
  constexpr int kRounds = 2000;
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) buffers->give(std::vector<std::uint8_t>(64));
  });
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(buffers->take(64).size(), 64u);
  consumer.join();
  EXPECT_LE(buffers->spare(), 4u);
}

}  // namespace
}  // namespace quorvel::pool
