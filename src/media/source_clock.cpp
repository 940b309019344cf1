#include "media/source_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvel::source_clock {
namespace {

constexpr std::int64_t kSecond = 10'000'000;  // 100 ns units
constexpr std::int64_t kJump = kSecond / 10;  // 100 ms
// The first seconds of a run, over which its phase (pictures) or start
// (sound) follows a stamp less delayed than all before it.
constexpr std::int64_t kYoung = 5 * kSecond;
constexpr std::uint64_t kAacFrame = 1024;

std::int64_t counted(std::int32_t v) { return v >= 2 ? v : 1; }

}  // namespace

double frame_100ns(std::int32_t rate_n, std::int32_t rate_d) {
  return static_cast<double>(counted(rate_d)) * kSecond / static_cast<double>(counted(rate_n));
}

// ---- Pictures ----

std::int64_t PictureClock::time_of(std::uint64_t seq) const {
  const auto n = static_cast<__int128>(seq) - static_cast<__int128>(base_seq_);
  return *base_ts_ + static_cast<std::int64_t>(n * counted(rate_d_) * kSecond / counted(rate_n_));
}

void PictureClock::rebase(std::int64_t timestamp, std::int32_t rate_n, std::int32_t rate_d) {
  base_ts_ = timestamp;
  base_seq_ = next_;
  rate_n_ = rate_n;
  rate_d_ = rate_d;
  settling_ = static_cast<std::uint32_t>(std::ceil(static_cast<double>(kYoung) / frame_100ns(rate_n, rate_d)));
}

PictureClock::Place PictureClock::place(std::int64_t timestamp, std::int32_t rate_n, std::int32_t rate_d) {
  Place p;
  if (timestamp < 0) {
    p.seq = next_++;
    p.time = base_ts_ ? time_of(p.seq) : 0;
    return p;
  }
  if (!base_ts_ || rate_n != rate_n_ || rate_d != rate_d_) rebase(timestamp, rate_n, rate_d);
  const double frame = frame_100ns(rate_n, rate_d);
  double late = static_cast<double>(timestamp - time_of(next_));
  if (settling_ > 0) {
    // Over the run's first seconds the phase settles on the earliest stamp
    // (less than half a frame early: more is a picture early).
    --settling_;
    if (late < 0.0 && late >= -0.5 * frame) {
      *base_ts_ += static_cast<std::int64_t>(late);
      late = 0.0;
    }
  }
  if (late < -static_cast<double>(kSecond)) {
    rebase(timestamp, rate_n, rate_d);
    gap_left_ = 0;
    late = 0.0;
  } else if (late < -0.5 * frame) {
    p.early = true;
    p.seq = next_;
    if (gap_left_ > 0 && late >= -1.5 * frame && since_gap_ < next_) {
      // The source caught up after sending late: it left out nothing.
      p.seq = next_ - 1;
      p.back = since_gap_;
      --gap_left_;
      ++since_gap_;
    }
    p.time = time_of(p.seq);
    return p;
  }
  gap_left_ = 0;
  if (late >= 0.9 * frame) {
    const auto gap = static_cast<std::uint64_t>(std::floor(late / frame + 0.1));
    if (static_cast<double>(gap) * frame > max_gap_s_ * kSecond) {
      rebase(timestamp, rate_n, rate_d);
    } else {
      p.missed = gap;
      gap_left_ = gap;
      since_gap_ = 1;
    }
  }
  p.seq = next_ + p.missed;
  p.time = time_of(p.seq);
  next_ = p.seq + 1;
  return p;
}

// ---- Sound ----

std::int64_t SoundClock::span(std::uint64_t frames) const {
  return static_cast<std::int64_t>(static_cast<__int128>(frames) * kSecond / std::max(rate_, 1));
}

void SoundClock::note(const Claim& c) {
  while (!window_.empty() && window_.back().start >= c.start) window_.pop_back();
  window_.push_back(c);
  const std::uint64_t window = static_cast<std::uint64_t>(std::max(rate_, 1));  // one second
  while (window_.size() > 1 && window_.front().pos + window < c.pos) window_.pop_front();
}

void SoundClock::new_run() {
  pos_ = 0;
  settled_ = false;
  doubt_.reset();
  first_ts_.reset();
  window_.clear();
}

void SoundClock::reset() {
  new_run();
  held_.clear();
  rate_ = 0;
}

std::vector<SoundClock::Placed> SoundClock::place_held() {
  std::vector<Placed> out;
  out.reserve(held_.size());
  for (const Held& h : held_) out.push_back(Placed{h.block, origin_ + span(h.pos), origin_, h.pos});
  held_.clear();
  return out;
}

std::vector<SoundClock::Placed> SoundClock::flush() {
  if (held_.empty()) return {};
  if (!settled_) {
    settled_ = true;
    origin_ = window_.front().start;
  }
  doubt_.reset();
  return place_held();
}

std::vector<SoundClock::Placed> SoundClock::push(std::int64_t timestamp, std::uint64_t frames, std::int32_t rate) {
  std::vector<Placed> out;
  if (rate != rate_) {
    out = flush();
    new_run();
    rate_ = rate;
  }
  const std::uint64_t block = blocks_++;
  const std::int64_t jump = std::max(kJump, 2 * span(frames));
  std::int64_t claim = timestamp - span(pos_);
  if (settled_ && !doubt_ && claim - origin_ < -jump) {
    // Sound that comes sooner than the run allows: the source's count of
    // samples fell behind its clock, or its clock went back.
    new_run();
    claim = timestamp;
  }
  if (settled_ && (doubt_ || claim - origin_ > jump)) {
    // Later than the run allows: the sender stalled (the blocks after the
    // late ones come back to the run) or left sound out (they stay late).
    held_.push_back(Held{block, pos_});
    pos_ += frames;
    if (claim - origin_ <= jump) {
      doubt_.reset();
      note(Claim{pos_ - frames, claim});
      for (Placed& p : place_held()) out.push_back(p);
      return out;
    }
    if (!doubt_) doubt_ = Doubt{timestamp, pos_ - frames, claim};
    doubt_->earliest = std::min(doubt_->earliest, claim);
    if (timestamp - doubt_->since < settle_) return out;
    // Sound was left out: the late blocks are a new run, from the earliest
    // of their claims.
    const std::uint64_t base = doubt_->pos;
    origin_ = doubt_->earliest + span(base);
    for (Held& h : held_) h.pos -= base;
    pos_ -= base;
    window_.clear();
    note(Claim{0, origin_});
    doubt_.reset();
    for (Placed& p : place_held()) out.push_back(p);
    return out;
  }
  note(Claim{pos_, claim});
  if (!settled_) {
    if (!first_ts_) first_ts_ = timestamp;
    held_.push_back(Held{block, pos_});
    pos_ += frames;
    if (span(pos_) >= settle_ && timestamp - *first_ts_ >= settle_) {
      settled_ = true;
      origin_ = window_.front().start;
      for (Placed& p : place_held()) out.push_back(p);
    }
    return out;
  }
  // Over the first seconds of the run the start follows an earlier claim
  // (one block less delayed than all before it); after that it moves only
  // for a clock that runs apart: the earliest claim of the last second has
  // moved a whole AAC frame or more.
  const std::int64_t earliest = window_.front().start;
  const bool young = span(pos_) < kYoung;
  if ((young && origin_ - earliest >= span(static_cast<std::uint64_t>(rate_) / 1000)) ||
      std::abs(earliest - origin_) >= span(kAacFrame))
    origin_ = earliest;
  out.push_back(Placed{block, origin_ + span(pos_), origin_, pos_});
  pos_ += frames;
  return out;
}

}  // namespace quorvel::source_clock
