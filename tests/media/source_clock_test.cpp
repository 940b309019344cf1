#include "media/source_clock.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::source_clock {
namespace {

constexpr std::int64_t kMs = 10'000;  // 100 ns units
constexpr std::int64_t kT0 = 17'000'000'000'000'000;

// ---- Pictures ----

struct Pic {
  double at;  // the stamp, in frames from kT0; negative: no stamp
  std::uint64_t seq;
  std::uint64_t missed = 0;
  bool early = false;
  std::uint64_t back = 0;
};

struct PictureRow {
  const char* name;
  std::vector<Pic> pictures;
  std::int32_t rate_n = 25, rate_d = 1;
};

// Each row: the stamps of a source's pictures and the numbers they get.
TEST(PictureClock, NumbersPicturesByTheirStamps) {
  const std::vector<PictureRow> rows{
      {"steady, sent up to a third of a frame late",
       {{0.1, 0}, {1.3, 1}, {2.0, 2}, {3.2, 3}, {4.05, 4}, {5.33, 5}}},
      {"a picture left out",
       {{0, 0}, {1, 1}, {2, 2}, {4, 4, 1}, {5, 5}, {8.02, 8, 2}}},
      {"sent a frame late, then caught up",
       {{0, 0}, {1, 1}, {2, 2}, {4.0, 4, 1}, {4.01, 4, 0, true, 1}, {5, 5}, {6, 6}}},
      {"sent two frames late, then caught up",
       {{0, 0}, {1, 1}, {3.95, 4, 2}, {3.96, 4, 0, true, 1}, {3.97, 4, 0, true, 2}, {5, 5}}},
      {"the first pictures late: the phase settles on the earliest",
       {{0.4, 0}, {1.0, 1}, {2.1, 2}, {3.0, 3}, {4.45, 4}, {5.0, 5}}},
      {"a picture more than half a frame early is dropped",
       {{0, 0}, {1, 1}, {1.4, 2, 0, true}, {2, 2}, {3, 3}}},
      {"no stamps: the next number each",
       {{-1, 0}, {-1, 1}, {-1, 2}}},
      {"a gap beyond 10 s is a new run, going on from the next number",
       {{0, 0}, {1, 1}, {400, 2}, {401, 3}}},
      {"a stamp more than a second back is a new run",
       {{0, 0}, {1, 1}, {2, 2}, {-60, 3}, {-59, 4}}},
      {"at 30000/1001", {{0, 0}, {1, 1}, {2.1, 2}, {4, 4, 1}, {5, 5}}, 30000, 1001},
  };
  for (const PictureRow& row : rows) {
    SCOPED_TRACE(row.name);
    PictureClock clock;
    const double frame = frame_100ns(row.rate_n, row.rate_d);
    std::optional<std::int64_t> first_time;
    for (std::size_t i = 0; i < row.pictures.size(); ++i) {
      const Pic& want = row.pictures[i];
      SCOPED_TRACE("picture " + std::to_string(i));
      const std::int64_t stamp =
          want.at < 0 && std::string(row.name).find("no stamps") != std::string::npos
              ? -1
              : kT0 + static_cast<std::int64_t>(std::llround(want.at * frame));
      const PictureClock::Place p = clock.place(stamp, row.rate_n, row.rate_d);
      EXPECT_EQ(p.seq, want.seq);
      EXPECT_EQ(p.missed, want.missed);
      EXPECT_EQ(p.early, want.early);
      EXPECT_EQ(p.back, want.back);
    }
  }
}

// A number's time is the run's phase plus its frames: the phase of the
// earliest of the first pictures, so that a picture sent late keeps its time.
TEST(PictureClock, ANumbersTimeIsThePhaseOfTheRunPlusItsFrames) {
  PictureClock clock;
  const std::int64_t frame = 400'000;
  EXPECT_EQ(clock.place(kT0 + 3 * kMs, 25, 1).time, kT0 + 3 * kMs);
  EXPECT_EQ(clock.place(kT0 + frame, 25, 1).time, kT0 + frame);  // earlier than the first: the phase moves
  EXPECT_EQ(clock.place(kT0 + 2 * frame + 15 * kMs, 25, 1).time, kT0 + 2 * frame);
  const PictureClock::Place gap = clock.place(kT0 + 5 * frame + 2 * kMs, 25, 1);
  EXPECT_EQ(gap.seq, 5u);
  EXPECT_EQ(gap.time, kT0 + 5 * frame);
}

// ---- Sound ----

struct Block {
  std::int64_t stamp;
  std::uint64_t frames;
};

// Places every block, then whatever is still held.
std::vector<std::optional<std::int64_t>> place_all(SoundClock& clock, const std::vector<Block>& blocks,
                                                   std::int32_t rate = 48000) {
  std::vector<std::optional<std::int64_t>> starts(blocks.size());
  for (const Block& b : blocks)
    for (const SoundClock::Placed& p : clock.push(b.stamp, b.frames, rate)) starts[p.block] = p.start;
  for (const SoundClock::Placed& p : clock.flush()) starts[p.block] = p.start;
  return starts;
}

std::int64_t span(std::uint64_t frames, std::int32_t rate = 48000) {
  return static_cast<std::int64_t>(static_cast<__int128>(frames) * 10'000'000 / rate);
}

// Blocks of `frames` from kT0, each stamped `late(i)` after its first sample.
std::vector<Block> run(std::size_t count, std::uint64_t frames, std::int64_t (*late)(std::size_t)) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < count; ++i) blocks.push_back({kT0 + span(i * frames) + late(i), frames});
  return blocks;
}

// A run's blocks go back to back from where its least delayed block puts
// the run: stamps late by varying amounts, a burst after a stall of the
// sender and 1024-sample blocks sent at a picture's tick move none of them.
TEST(SoundClock, PlacesARunBackToBackFromItsLeastDelayedBlock) {
  struct Row {
    const char* name;
    std::vector<Block> blocks;
    std::uint64_t frames;
  };
  const std::vector<Row> rows{
      {"one frame a block, stamped on time", run(200, 1920, [](std::size_t) { return std::int64_t{0}; }), 1920},
      {"stamped up to 5 ms late",
       run(200, 1920, [](std::size_t i) { return static_cast<std::int64_t>(i * 7 % 6) * kMs; }), 1920},
      {"a stall of the sender: 320 ms of blocks sent at once",
       run(200, 1920,
           [](std::size_t i) { return i >= 160 && i < 168 ? static_cast<std::int64_t>(168 - i) * 40 * kMs : 0; }),
       1920},
      {"blocks of 1024 sent at the tick of the picture in which they end",
       run(600, 1024,
           [](std::size_t i) {
             const std::int64_t end = span((i + 1) * 1024);
             return (end / 400'000) * 400'000 - span(i * 1024);
           }),
       1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SoundClock clock;
    // The earliest claim of all the blocks.
    std::int64_t origin = INT64_MAX;
    for (std::size_t i = 0; i < row.blocks.size(); ++i)
      origin = std::min(origin, row.blocks[i].stamp - span(i * row.frames));
    const auto starts = place_all(clock, row.blocks);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      ASSERT_TRUE(starts[i]) << i;
      // Over the first seconds the start may still follow an earlier claim;
      // after them it lies on the earliest, block after block.
      if (span(i * row.frames) >= 60'000'000) {
        EXPECT_EQ(*starts[i], origin + span(i * row.frames)) << i;
      }
    }
  }
}

// The first 200 ms of a run are held while its claims settle, then given
// all at once; the rest come one by one.
TEST(SoundClock, HoldsTheFirst200msThenGivesEachBlockAsItComes) {
  SoundClock clock;
  std::size_t given = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    const auto placed = clock.push(kT0 + span(i * 1920), 1920, 48000);
    if (i < 5) {
      EXPECT_TRUE(placed.empty()) << i;
      EXPECT_EQ(clock.held(), i + 1);
    } else if (i == 5) {
      EXPECT_EQ(placed.size(), 6u);
    } else {
      ASSERT_EQ(placed.size(), 1u) << i;
      EXPECT_EQ(placed[0].block, i);
    }
    given += placed.size();
  }
  EXPECT_EQ(given, 20u);
  EXPECT_EQ(clock.held(), 0u);
}

// Sound the source left out for 300 ms starts a new run at the stamp of
// the block after it; a new sample rate too, after what was held.
TEST(SoundClock, AGapInTheSoundOrANewRateStartsANewRun) {
  SoundClock clock;
  std::vector<Block> blocks = run(50, 1920, [](std::size_t) { return std::int64_t{0}; });
  const std::int64_t resume = kT0 + span(50 * 1920) + 300 * kMs;
  for (std::size_t i = 0; i < 50; ++i) blocks.push_back({resume + span(i * 1920) + (i == 0 ? 4 * kMs : 0), 1920});
  const auto starts = place_all(clock, blocks);
  EXPECT_EQ(*starts[49], kT0 + span(49 * 1920));
  // The new run settles on its earliest claim as the first did.
  for (std::size_t i = 50; i < 100; ++i) EXPECT_EQ(*starts[i], resume + span((i - 50) * 1920)) << i;

  SoundClock other;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(other.push(kT0 + span(i * 1920), 1920, 48000).empty());
  const auto placed = other.push(kT0 + span(3 * 1920), 1764, 44100);
  ASSERT_EQ(placed.size(), 3u);  // the 48 kHz run, placed before the 44.1 kHz one begins
  EXPECT_EQ(placed[2].start, kT0 + span(2 * 1920));
  EXPECT_EQ(other.held(), 1u);
}

// A sound clock that runs 1000 ppm fast against its stamps: the run's
// start follows the earliest claim whenever it lies an AAC frame away, so
// the sound never strays further than that from its stamps.
TEST(SoundClock, FollowsASoundClockThatRunsApartAnAacFrameAtATime) {
  SoundClock clock;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < 1500; ++i)  // 60 s
    blocks.push_back({kT0 + static_cast<std::int64_t>(static_cast<double>(span(i * 1920)) / 1.001), 1920});
  const auto starts = place_all(clock, blocks);
  std::int64_t worst = 0;
  std::size_t moves = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    worst = std::max(worst, std::abs(*starts[i] - blocks[i].stamp));
    // After the first seconds of the run.
    if (i > 125 && *starts[i] - *starts[i - 1] != span(i * 1920) - span((i - 1) * 1920)) ++moves;
  }
  EXPECT_LE(worst, span(1024) + span(1920));
  EXPECT_GE(moves, 2u);  // 55 ms over the rest of the minute: two AAC frames
  EXPECT_LE(moves, 3u);
}

}  // namespace
}  // namespace quorvel::source_clock
