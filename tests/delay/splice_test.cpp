/*
 * Checks the helpers that edit a delay's Fifo and its media. drop_newest() cuts from the newest
 * end and cancels what the cut slots carried; discard_oldest() cuts from the oldest end and moves
 * the payloads on to the next slot, or to pending_payloads once the buffer is empty. In both, the
 * Fifo's byte count must follow the slots that are left. The rest covers carrying payloads
 * forward, mixing pictures and sound, and expiring censor regions.
 */
#include "delay/splice.hpp"

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/hub_util.hpp"

namespace quorvel::delay {
namespace {

// A slot whose picture's first byte and sequence number are `n`, with
// `samples` audio samples and the given payloads.
Slot slot(std::uint64_t n, std::size_t samples, std::vector<Payload> payloads = {}) {
  Slot s;
  s.video.seq = n;
  // Each picture is 100 bytes and each sample two, so a slot counts 100 + 2 * samples bytes, 120
  // for ten samples; the byte expectations below rest on this.
  s.video.data.assign(100, static_cast<std::uint8_t>(n));
  s.audio.assign(samples, static_cast<std::int16_t>(n));
  s.payloads = std::move(payloads);
  return s;
}

Payload cue(std::uint64_t seq) {
  scte::Cue c;
  c.seq = seq;
  return Payload{Payload::Cue{c}};
}
Payload data_msg(std::size_t route, std::string bytes = "m") {
  return Payload{Payload::Data{data::DataMsg{"rx", std::move(bytes), route}}};
}
Payload meta(std::string text) { return Payload{Payload::Metadata{std::move(text)}}; }

// The cue numbers and metadata texts of a payload list, in order.
std::vector<std::string> names(const std::vector<Payload>& list) {
  std::vector<std::string> out;
  for (const Payload& p : list) {
    if (const auto* c = std::get_if<Payload::Cue>(&p.item)) out.push_back("cue " + std::to_string(c->cue.seq));
    if (const auto* m = std::get_if<Payload::Metadata>(&p.item)) out.push_back(m->text);
    if (const auto* d = std::get_if<Payload::Data>(&p.item)) out.push_back("data " + d->message.bytes);
  }
  return out;
}

// One cue and one data message in each slot, so the cancelled counts equal the number of slots
// removed. Adding up slot_bytes() gives the Fifo the total that the removals subtract from.
Fifo fifo_of(std::size_t count, std::size_t samples) {
  Fifo f;
  for (std::size_t i = 0; i < count; ++i) {
    f.slots.push_back(slot(i, samples, {cue(i), data_msg(0)}));
    f.bytes += slot_bytes(f.slots.back());
  }
  return f;
}

using test::hub_with_delayed_route;

TEST(DropNewest, FiftyKeepTwentyReturnsTheNewestTwentyInAirOrderAndCountsEverything) {
  Fifo f = fifo_of(60, 10);
  f.pending_payloads.push_back(cue(999));
  auto hub = hub_with_delayed_route();
  for (int i = 0; i < 30; ++i) data::ReceiverRt::deliver(*hub, 0, "peer", "m");
  ASSERT_EQ(hub->counters(0).queued.load(), 30u);
  std::uint64_t cues = 0, data_count = 0;
  // Slots 10 to 59 leave the buffer; 40 to 59 come back and 10 to 39 are gone.
  const auto kept = drop_newest(f, 50, 20, hub.get(), cues, data_count);
  ASSERT_EQ(kept.size(), 20u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].video.seq, 40 + i);  // slots 40..59, oldest first
    EXPECT_EQ(kept[i].audio.size(), 10u);
  }
  // Kept slots count as cancelled too: 50, not the 30 thrown away.
  EXPECT_EQ(cues, 50u);
  EXPECT_EQ(data_count, 50u);
  EXPECT_EQ(hub->counters(0).cancelled.load(), 50u);
  EXPECT_EQ(hub->counters(0).queued.load(), 0u);  // 30 less 50 stops at 0
  ASSERT_EQ(f.slots.size(), 10u);
  EXPECT_EQ(f.slots.back().video.seq, 9u);
  EXPECT_EQ(f.bytes, 10u * (100 + 2 * 10));
  EXPECT_TRUE(f.pending_payloads.empty());  // discarded, not counted
}

TEST(DropNewest, EdgesOfCountKeepAndRoutes) {
  struct Row {
    const char* name;
    std::size_t slots, n, keep;
    std::size_t kept, left;
  };
  // `keep` limits what is returned, not what is removed: 3 of 5 slots go even with keep 0. Asking
  // for 10 of 4 takes the 4 there are.
  for (const Row& r : std::vector<Row>{{"keep 0 still removes", 5, 3, 0, 0, 2},
                                       {"n beyond the buffer", 4, 10, 10, 4, 0},
                                       {"empty buffer", 0, 5, 5, 0, 0}}) {
    Fifo f = fifo_of(r.slots, 4);
    f.pending_payloads.push_back(cue(7));
    std::uint64_t cues = 0, data_count = 0;
    const auto kept = drop_newest(f, r.n, r.keep, nullptr, cues, data_count);
    EXPECT_EQ(kept.size(), r.kept) << r.name;
    EXPECT_EQ(f.slots.size(), r.left) << r.name;
    EXPECT_EQ(f.bytes, r.left * (100 + 2 * 4)) << r.name;
    EXPECT_EQ(cues, r.slots - r.left) << r.name;
    EXPECT_EQ(data_count, r.slots - r.left) << r.name;
    EXPECT_TRUE(f.pending_payloads.empty()) << r.name;
  }
  // A route index outside the hub counts only in the caller's counter; a
  // metadata payload counts as a cancelled cue; a bytes count that is
  // already too small stops at 0.
  Fifo f;
  f.slots.push_back(slot(0, 0, {data_msg(5), meta("<x/>")}));
  f.bytes = 10;
  auto hub = hub_with_delayed_route();
  std::uint64_t cues = 0, data_count = 0;
  drop_newest(f, 1, 0, hub.get(), cues, data_count);
  EXPECT_EQ(data_count, 1u);
  EXPECT_EQ(cues, 1u);
  EXPECT_EQ(hub->counters(0).cancelled.load(), 0u);
  EXPECT_EQ(f.bytes, 0u);
}

TEST(CarryForward, GoesAheadOfTheOldestSlotsOwnOrWaitsWhenEmpty) {
  Fifo f;
  f.slots.push_back(slot(0, 0, {cue(1), cue(2)}));
  f.slots.push_back(slot(1, 0, {cue(9)}));
  carry_forward(f, {meta("a"), cue(3), data_msg(0, "b")});
  // Carried payloads come from before the slot's own, so they go in front and keep their order.
  EXPECT_EQ(names(f.slots.front().payloads), (std::vector<std::string>{"a", "cue 3", "data b", "cue 1", "cue 2"}));
  EXPECT_EQ(names(f.slots.back().payloads), (std::vector<std::string>{"cue 9"}));

  Fifo empty;
  empty.pending_payloads.push_back(cue(1));
  // With no slot to hold them they queue behind the cue already waiting, and an empty list changes
  // nothing.
  carry_forward(empty, {cue(2), cue(3)});
  carry_forward(empty, {});
  EXPECT_EQ(names(empty.pending_payloads), (std::vector<std::string>{"cue 1", "cue 2", "cue 3"}));
}

// One vector of a media helper: two inputs, a weight or gain, the result.
template <class Sample>
struct Row {
  // For the gain table `t` is the gain and `second` stays empty.
  const char* name;
  std::vector<Sample> first, second;
  float t;
  std::vector<Sample> want;
};

TEST(Blend, VideoAudioAndGainVectors) {
  // The first row is 1000 * 0.75 - 1000 * 0.25 = 500. When one side is empty there is nothing to
  // mix, and the weight picks a side whole: the first below 0.5, the second from 0.5 on, even if
  // that is the empty one.
  const std::vector<Row<std::int16_t>> audio = {
      {"quarter way", {1000}, {-1000}, 0.25f, {500}},
      {"full scale stays", {32767, 32767}, {32767, 32767}, 0.7f, {32767, 32767}},
      {"truncates toward zero", {3, -3}, {0, 0}, 0.5f, {1, -1}},
      {"empty first, late", {}, {5, 6}, 0.5f, {5, 6}},
      {"empty second, early", {5, 6}, {}, 0.4f, {5, 6}},
      {"empty second, late", {5, 6}, {}, 0.5f, {}},
      {"NaN weight is silence", {100}, {200}, std::nanf(""), {0}},
  };
  for (const auto& r : audio) EXPECT_EQ(blend_audio(r.first, r.second, r.t), r.want) << r.name;
  EXPECT_EQ(blend_audio(std::vector<std::int16_t>(1920, 1), std::vector<std::int16_t>(1600, 1), 0.5f).size(), 1600u);

  // 20000 * 2 = 40000 is held at 32767 instead of wrapping to a negative sample.
  const std::vector<Row<std::int16_t>> gain = {
      {"doubles and clamps", {20000, -20000, 100}, {}, 2.0f, {32767, -32768, 200}},
      {"halves toward zero", {3, -3}, {}, 0.5f, {1, -1}},
      {"silence", {1234}, {}, 0.0f, {0}},
      {"NaN gain is silence", {1234}, {}, std::nanf(""), {0}},
  };
  for (const auto& r : gain) EXPECT_EQ(scale_audio(r.first, r.t), r.want) << r.name;

  // The weight is in 256ths: t 0.5 gives 128, and (0 * 128 + 255 * 128) / 256 = 127.5 is cut to
  // 127, whichever side holds the 255. A NaN weight keeps the first picture, where the audio
  // helper turns to silence.
  const std::vector<Row<std::uint8_t>> video = {
      {"half way is weight 128", {0, 255, 16}, {255, 0, 16}, 0.5f, {127, 127, 16}},
      {"t 0 is the first", {10, 200}, {90, 30}, 0.0f, {10, 200}},
      {"t 1 is the second", {10, 200}, {90, 30}, 1.0f, {90, 30}},
      {"sizes differ: the second", {1, 2, 3}, {9, 8}, 0.1f, {9, 8}},
      {"t out of range is held", {10}, {90}, 3.0f, {90}},
      {"NaN is the first", {10}, {90}, std::nanf(""), {10}},
  };
  for (const auto& r : video) EXPECT_EQ(blend_video(r.first, r.second, r.t), r.want) << r.name;
}

TEST(DiscardOldest, CarriesThePayloadsOnAndReleasesTheBytes) {
  Fifo f = fifo_of(5, 4);
  f.slots[1].payloads.push_back(meta("own"));
  EXPECT_EQ(discard_oldest(f, 2), 2u);
  ASSERT_EQ(f.slots.size(), 3u);
  EXPECT_EQ(f.slots.front().video.seq, 2u);
  // Slot 0's payloads, then slot 1's, ahead of slot 2's own.
  EXPECT_EQ(names(f.slots.front().payloads),
            (std::vector<std::string>{"cue 0", "data m", "cue 1", "data m", "own", "cue 2", "data m"}));
  EXPECT_EQ(f.bytes, 3u * (100 + 2 * 4));
  // More than the buffer holds: all go, their payloads wait for the next frame.
  EXPECT_EQ(discard_oldest(f, 10), 3u);
  EXPECT_TRUE(f.slots.empty());
  EXPECT_EQ(f.bytes, 0u);
  // Slot 2 held seven by then and slots 3 and 4 two each: no payload of the five slots was lost.
  EXPECT_EQ(f.pending_payloads.size(), 11u);
}

TEST(ExpireRegions, DropsRegionsEndingAtOrBeforeThePositionAndKeepsTheOrder) {
  using censor::Region;
  std::vector<Region> regions = {{10, 20, {true, false}}, {-5, 15, {true, true}}, {0, 30, {false, true}},
                                 {14, 16, {true, true}}};
  expire_regions(regions, 15);  // the one ending exactly at 15 goes
  // The survivors stay in their given order, which is not by start: 10, 0, 14.
  EXPECT_EQ(regions, (std::vector<Region>{{10, 20, {true, false}}, {0, 30, {false, true}}, {14, 16, {true, true}}}));
  // A position earlier than the last one expires nothing, as each of the three regions ends after
  // it.
  expire_regions(regions, -100);
  EXPECT_EQ(regions.size(), 3u);
  expire_regions(regions, 30);
  EXPECT_TRUE(regions.empty());
}

}  // namespace
}  // namespace quorvel::delay
