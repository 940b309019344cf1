/*
 * Checks who may take, keep and release a delay lock, and the text and JSON that a holder turns
 * into. The rule running through the lock tests is that ownership rests on the principal alone,
 * compared exactly; display name, origin and note are only shown. A check, a second acquire and an
 * unforced release refuse a stranger with one and the same message, built from the current holder.
 * Acquire and release both return a holder, which the tests compare with the lock's own state
 * before and after.
 */
#include "delay/lock.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::lock {
namespace {

using audit::Actor;

// Searching backwards from position 0 can only match at index 0, so the text is not scanned
// further; an empty prefix matches any text.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(LockDescribe, ExampleWordForWordAndWithoutNote) {
  Holder h{"Studio A", "operator1", "web", 1714554753, "2024-05-01T09:12:33.250", "interview"};
  EXPECT_EQ(describe(h), "Studio A (web operator1) since 2024-05-01T09:12:33.250 — interview");
  // An empty note drops the dash as well, so the line ends at the time.
  h.note.clear();
  EXPECT_EQ(describe(h), "Studio A (web operator1) since 2024-05-01T09:12:33.250");
}

TEST(LockJson, HolderMembersSortedAndFreeIsNull) {
  // The 7 does not match the ISO text: both values are written as stored, neither derived from the
  // other.
  const Holder h{"Studio A", "operator1", "web", 7, "2024-05-01T09:12:33.250", ""};
  EXPECT_EQ(json::to_text(to_value(h), json::Layout::compact),
            R"({"holder":"Studio A","note":"","origin":"web","principal":"operator1","taken_at":7,)"
            R"("taken_at_iso":"2024-05-01T09:12:33.250"})");
  EXPECT_EQ(json::to_text(to_value(std::nullopt), json::Layout::compact), "null");
}

TEST(ChannelLock, FreeLockLetsEveryoneThroughAndCannotBeReleased) {
  ChannelLock lock;
  EXPECT_FALSE(lock.state());
  EXPECT_TRUE(lock.check(Actor::web("anyone")));
  EXPECT_TRUE(lock.check(Actor::console()));
  // Force changes nothing on a free lock: there is no holder to hand back, so both calls fail
  // alike.
  for (bool force : {false, true}) {
    auto released = lock.release(Actor::web("operator1"), force);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().full(), "the delay is not locked");
  }
}

TEST(ChannelLock, AcquireTrimsAndStampsTheHolder) {
  ChannelLock lock;
  auto taken = lock.acquire(Actor::web("operator1"), "  Studio A ", " interview\t");
  ASSERT_TRUE(taken) << taken.error().full();
  EXPECT_EQ(taken->holder, "Studio A");
  EXPECT_EQ(taken->principal, "operator1");
  EXPECT_EQ(taken->origin, "web");
  EXPECT_EQ(taken->note, "interview");
  EXPECT_GT(taken->taken_at, 1700000000u);
  // The whole string must match, so exactly three millisecond digits and no zone suffix.
  EXPECT_TRUE(std::regex_match(taken->taken_at_iso, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
      << taken->taken_at_iso;
  EXPECT_EQ(lock.state(), *taken);

  // A name of spaces shows the principal.
  ChannelLock other;
  auto blank = other.acquire(Actor::tcp("10.0.0.7"), "   ", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->holder, "10.0.0.7");
  EXPECT_EQ(blank->origin, "tcp");
}

TEST(ChannelLock, OtherPrincipalIsRefusedWithTheDescription) {
  ChannelLock lock;
  auto taken = lock.acquire(Actor::web("operator1"), "Studio A", "interview");
  ASSERT_TRUE(taken);
  // Taken from the first acquire, so a refused attempt that altered holder, note or time would
  // show up as different text.
  const std::string expected = "LOCKED: the delay is locked to " + describe(*taken);

  // Even with the same display name, and the comparison is case-sensitive.
  for (const Actor& stranger : {Actor::web("operator2"), Actor::web("Operator1"), Actor::gpio("Studio A")}) {
    auto checked = lock.check(stranger);
    ASSERT_FALSE(checked) << stranger.principal;
    EXPECT_EQ(checked.error().full(), expected);
    EXPECT_TRUE(starts_with(checked.error().full(), kLockedPrefix));
    auto retaken = lock.acquire(stranger, "Studio A", "");
    ASSERT_FALSE(retaken);
    EXPECT_EQ(retaken.error().full(), expected);
    auto released = lock.release(stranger, false);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().full(), expected);
  }
  EXPECT_EQ(lock.state(), *taken);  // unchanged by the refusals
}

TEST(ChannelLock, SamePrincipalFromAnotherSurfaceKeepsAndRetakesTheLock) {
  ChannelLock lock;
  ASSERT_TRUE(lock.acquire(Actor::web("operator1"), "Studio A", "interview"));
  const Actor same_from_rest = Actor::rest("operator1");
  EXPECT_TRUE(lock.check(same_from_rest));

  // Retaking replaces the whole holder: the empty note clears "interview" instead of keeping it.
  auto retaken = lock.acquire(same_from_rest, "Studio B", "");
  ASSERT_TRUE(retaken);
  EXPECT_EQ(retaken->holder, "Studio B");
  EXPECT_EQ(retaken->origin, "rest");
  EXPECT_EQ(retaken->note, "");
  EXPECT_EQ(lock.state(), *retaken);

  auto released = lock.release(Actor::tcp("operator1"), false);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, *retaken);
  EXPECT_FALSE(lock.state());
}

TEST(ChannelLock, ForcedReleaseByAnotherPrincipalReturnsThePreviousHolder) {
  ChannelLock lock;
  auto taken = lock.acquire(Actor::web("operator1"), "Studio A", "");
  ASSERT_TRUE(taken);
  // Force skips the principal check, and the result still names the holder who was displaced.
  auto released = lock.release(Actor::web("admin"), true);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, *taken);
  EXPECT_FALSE(lock.state());
  EXPECT_TRUE(lock.check(Actor::web("anyone")));
}

}  // namespace
}  // namespace quorvel::lock
