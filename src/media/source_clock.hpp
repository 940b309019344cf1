// A source's pictures and sound placed on the source's own clock, from the
// times it stamped on them (100 ns units), so that what a source leaves out
// or sends late moves nothing after it: a picture left out is a gap in the
// numbering, a block of sound sent late keeps its place in the run of
// samples, and only a sound clock that really runs apart from its stamps
// moves the sound.
//
// Format cores without threads: the encoder's capture and audio threads and
// the delay's ingest each keep their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quorvel::source_clock {

// The length of a frame at rate_n / rate_d in 100 ns units, as the content
// timeline counts it (a numerator or denominator below 2 counts as 1).
double frame_100ns(std::int32_t rate_n, std::int32_t rate_d);

// Numbers pictures by their stamps. A picture stamped at least 0.9 frame
// later than the next number's time leaves the numbers between free (the
// pictures its source left out, or sent late); one stamped more than half a
// frame before it falls on a number already given and is to be dropped.
// When such an early picture follows a gap (the source sent late, then
// caught up), the pictures since the gap belong one number earlier each,
// and this one on the last of them: `back` says so, for a holder that can
// still move them. Over the first 5 s of a run its phase follows the
// earliest stamp (a number's time moves earlier, never its number); a
// stamp more than a second back, a gap beyond `max_gap_s` or a new frame
// rate starts a new run that goes on from the next number.
class PictureClock {
 public:
  struct Place {
    std::uint64_t seq = 0;     // the picture's number
    std::uint64_t missed = 0;  // numbers left free just before it
    bool early = false;        // falls on a number already given: drop it
    // With `early`: the pictures numbered seq - back + 1 .. seq belong one
    // number earlier each (the first on a number left free), this one on
    // `seq`. 0: none.
    std::uint64_t back = 0;
    std::int64_t time = 0;     // the time of its number (100 ns); 0 while no stamp was seen
  };

  explicit PictureClock(double max_gap_s = 10.0) : max_gap_s_(max_gap_s) {}

  // A picture stamped `timestamp` (negative: no stamp; it takes the next
  // number) at rate_n / rate_d.
  Place place(std::int64_t timestamp, std::int32_t rate_n, std::int32_t rate_d);

  // The number the next picture takes at the earliest.
  std::uint64_t next() const { return next_; }

 private:
  std::int64_t time_of(std::uint64_t seq) const;
  void rebase(std::int64_t timestamp, std::int32_t rate_n, std::int32_t rate_d);

  double max_gap_s_;
  std::uint64_t next_ = 0;
  std::optional<std::int64_t> base_ts_;  // the time of number base_seq_
  std::uint64_t base_seq_ = 0;
  std::int32_t rate_n_ = 0, rate_d_ = 0;
  std::uint32_t settling_ = 0;  // pictures of the run still settling its phase (5 s of them)
  std::uint64_t gap_left_ = 0;   // numbers of the last gap no early picture has taken back
  std::uint64_t since_gap_ = 0;  // pictures numbered since that gap, its first included
};

// Places a run of sound blocks. Each block claims the run's start where its
// stamp minus the samples before it put it; a block is stamped when it is
// sent, and what delays a send only makes its claim later, so the earliest
// claim is the truest. The first `settle` of sound (by its samples and by
// its stamps) is held while the claims settle, then placed on the earliest;
// after that the run goes on sample by sample. Over its first 5 s the start
// follows a claim earlier by 1 ms or more; after that it moves only when
// the earliest claim of the last second lies an AAC frame (1024 sample
// frames) or more from it (a sound clock that runs apart). A claim earlier
// than the start by more than 100 ms and two blocks, or a new sample rate,
// begins a new run at once. Blocks that claim as much later are held: if a
// later block claims the run's start again the sender only stalled, and
// they go on the run; if their stamps run on for `settle` with every claim
// late, sound was left out and they begin a new run.
class SoundClock {
 public:
  struct Placed {
    std::uint64_t block = 0;  // the block's number, counted from 0 in the order given
    std::int64_t start = 0;   // the time of its first sample frame (100 ns): origin + pos sample frames
    // The run's start when the block was placed, and the sample frames
    // before the block from there: sample frame i of the block lies at
    // origin + pos + i, on one rounding for the whole run.
    std::int64_t origin = 0;
    std::uint64_t pos = 0;
  };

  // 200 ms, in 100 ns units.
  static constexpr std::int64_t kSettle = 2'000'000;

  explicit SoundClock(std::int64_t settle = kSettle) : settle_(settle) {}

  // Takes the next block, stamped `timestamp` (not negative), of `frames`
  // sample frames at `rate`; gives the blocks placed by it, oldest first:
  // none while the run settles, the held ones when it has settled, then
  // each block as it comes.
  std::vector<Placed> push(std::int64_t timestamp, std::uint64_t frames, std::int32_t rate);
  // Places what is held now, on the earliest claim so far.
  std::vector<Placed> flush();
  // Forgets the run (the held blocks too): the next block begins a new one.
  void reset();

  std::size_t held() const { return held_.size(); }

 private:
  struct Claim {
    std::uint64_t pos = 0;  // sample frames before the block in the run
    std::int64_t start = 0;
  };
  struct Held {
    std::uint64_t block = 0;
    std::uint64_t pos = 0;
  };
  // Blocks claiming a later start than the run's, held since `since`.
  struct Doubt {
    std::int64_t since = 0;     // the first one's stamp
    std::uint64_t pos = 0;      // its place in the run
    std::int64_t earliest = 0;  // the earliest claim among them
  };
  // The length of `frames` sample frames at the run's rate, in 100 ns.
  std::int64_t span(std::uint64_t frames) const;
  void note(const Claim& c);
  void new_run();
  std::vector<Placed> place_held();

  std::int64_t settle_;
  std::uint64_t blocks_ = 0;
  std::int32_t rate_ = 0;
  std::uint64_t pos_ = 0;
  bool settled_ = false;
  std::int64_t origin_ = 0;               // the run's start once settled
  std::optional<std::int64_t> first_ts_;  // of the run's first block
  std::optional<Doubt> doubt_;
  std::vector<Held> held_;
  std::deque<Claim> window_;  // rising claims of the last second: its earliest in front
};

}  // namespace quorvel::source_clock
