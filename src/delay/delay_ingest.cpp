// The ingest thread "dingest": the input's pictures, sound and side data
// into slots of the delay buffer, under the memory cap. Pictures and sound
// that carry the source's times are placed by them: each slot holds the
// sound of its own frame interval, whatever the length of the blocks the
// sound came in, and a picture the source left out is a repeat that keeps
// its frame's sound in place.
//
// It holds at most one lock at a time: on a picture the buffer, then the
// status record; on audio the status record, then the buffer.
#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "delay/delay.hpp"
#include "delay/splice.hpp"
#include "media/source_clock.hpp"

namespace quorvel::delay {
namespace {

// Gaps in the pictures up to this long are filled with repeats, so that the
// buffer keeps the source's time and the sound of the missing frames keeps
// its place; a longer gap is a stall, left to depth maintenance.
constexpr double kMaxRepeatS = 0.5;
// A buffer of at most this many slots is a live output's (it keeps two, and
// a picture may come before the next is taken).
constexpr std::size_t kLiveSlots = 4;
// Sound waiting for pictures not yet arrived is kept this long at most.
constexpr std::int64_t kMaxPending = 100'000'000;  // 10 s in 100 ns

std::int64_t frames_span(std::uint64_t frames, std::int32_t rate) {
  return static_cast<std::int64_t>(static_cast<__int128>(frames) * 10'000'000 / std::max(rate, 1));
}

// The sample frames from `from` until the first at or after `until`.
std::uint64_t frames_until(std::int64_t from, std::int64_t until, std::int32_t rate) {
  if (until <= from) return 0;
  const auto d = static_cast<__int128>(until - from) * rate;
  return static_cast<std::uint64_t>((d + 9'999'999) / 10'000'000);
}

std::int64_t frame_length(const ndi::VideoFrame& v) {
  return std::llround(source_clock::frame_100ns(v.frame_rate_n, v.frame_rate_d));
}

// Appends sound whose first sample frame lies at `t` to sound that ends at
// `end` (both on the source's clock): the sample frames missing between
// them are silence, sound already held for the same time is not taken
// twice. Into nothing, `end` is where the interval begins, and the first
// sample frame at or after it is the first of the sound's own run of
// sample times: only whole sample frames before it are missing. Gives the
// samples added.
std::size_t join(std::vector<std::int16_t>& into, std::int64_t& end, std::span<const std::int16_t> chunk,
                 std::int64_t t, std::size_t channels, std::int32_t rate) {
  const double gap = static_cast<double>(t - end) * rate / 1e7;
  const std::size_t before = into.size();
  std::size_t skip = 0;
  const double missing = into.empty() ? std::floor(gap) : std::round(gap);
  if (missing >= 1.0) {
    into.insert(into.end(), static_cast<std::size_t>(missing) * channels, 0);
  } else if (gap <= -0.5) {
    skip = std::min<std::size_t>(static_cast<std::size_t>(std::llround(-gap)) * channels, chunk.size());
  }
  into.insert(into.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip), chunk.end());
  const std::size_t frames = chunk.size() / channels;
  end = std::max(end, t + frames_span(frames, rate));
  return into.size() - before;
}

class Ingest {
 public:
  Ingest(std::shared_ptr<SharedDelayStats> stats, std::shared_ptr<SharedFifo> fifo,
         std::shared_ptr<preview::Preview> preview, std::uint64_t cap_bytes)
      : stats_(std::move(stats)), fifo_(std::move(fifo)), preview_(std::move(preview)), cap_bytes_(cap_bytes) {}

  void video(ndi::VideoFrame frame) {
    if (preview_) preview_->push_i420(frame.width, frame.height, frame.data);
    const auto now = Clock::now();
    // What the statistics need once the frame has moved into the buffer.
    const std::uint32_t width = frame.width;
    const std::uint32_t height = frame.height;
    const std::int32_t fps_n = frame.frame_rate_n;
    const std::int32_t fps_d = frame.frame_rate_d;
    const bool interlaced = frame.interlaced;
    // A picture takes its place on the source's clock (a source stamps real
    // times; 0 is none).
    const bool stamped = frame.timestamp > 0;
    const source_clock::PictureClock::Place place =
        pictures_.place(stamped ? frame.timestamp : -1, frame.frame_rate_n, frame.frame_rate_d);
    timed_ = stamped;
    {
      std::lock_guard lock(fifo_->mutex);
      Fifo& f = fifo_->fifo;
      if (place.early && !(stamped && take_back(f, frame, place))) {
        // Its place is taken: the picture goes, its cues ride the newest.
        std::vector<Payload>& into = f.slots.empty() ? f.pending_payloads : f.slots.back().payloads;
        for (scte::Cue& cue : frame.cues) into.push_back(Payload{Payload::Cue{std::move(cue)}});
      } else if (!place.early) {
        const std::int64_t length = frame_length(frame);
        // The frames the source left out: repeats of the picture before
        // them (of this one when that is gone), each with its frame's sound
        // and place.
        if (stamped && place.missed > 0 &&
            static_cast<double>(place.missed) * static_cast<double>(length) <= kMaxRepeatS * 1e7) {
          const ndi::VideoFrame* before =
              f.slots.empty() ? (last_live_ ? &*last_live_ : nullptr) : &f.slots.back().video;
          if (before && (before->width != frame.width || before->height != frame.height)) before = nullptr;
          for (std::uint64_t k = place.missed; k > 0; --k) {
            Slot repeat;
            repeat.video = copy_of(before ? *before : frame);
            repeat.video.seq = place.seq - k;
            repeat.at = place.time - static_cast<std::int64_t>(k) * length;
            store(f, std::move(repeat), now);
          }
        }
        Slot slot;
        slot.payloads.reserve(frame.cues.size());
        for (scte::Cue& cue : frame.cues) slot.payloads.push_back(Payload{Payload::Cue{std::move(cue)}});
        frame.cues.clear();
        frame.seq = place.seq;
        slot.video = std::move(frame);
        slot.at = stamped ? place.time : 0;
        store(f, std::move(slot), now);
        // A live output may air the newest picture before the next comes:
        // a copy of it stays for a repeat.
        if (stamped && f.slots.size() <= kLiveSlots)
          last_live_ = copy_of(f.slots.back().video);
        else
          last_live_.reset();
        if (stamped && !f.pending_audio.empty()) {
          // The sound that came before its pictures goes where it belongs.
          std::vector<std::int16_t> waiting = std::exchange(f.pending_audio, {});
          place_sound(f, waiting, pending_at_, 0);
        }
      }
    }

    ++frames_since_;
    if (now - last_update_ < std::chrono::seconds(1)) return;
    const double secs = std::chrono::duration<double>(now - last_update_).count();
    {
      std::lock_guard lock(stats_->mutex);
      DelayStats& s = stats_->stats;
      s.source_connected = true;
      s.width = width;
      s.height = height;
      s.fps_n = fps_n;
      s.fps_d = fps_d;
      s.source_scan = interlaced ? "interlaced" : "progressive";
      s.fps_in = static_cast<double>(frames_since_) / secs;
    }
    last_update_ = now;
    frames_since_ = 0;
  }

  void audio(ndi::AudioFrame block) {
    const preview::Meter meter = preview::meter_i16(block.samples, block.channels);
    {
      std::lock_guard lock(stats_->mutex);
      DelayStats& s = stats_->stats;
      s.meter_in = meter;
      s.audio_peak_hold_in = std::max({s.audio_peak_hold_in, meter.peak_dbfs[0], meter.peak_dbfs[1]});
      ++s.audio_blocks_in;
    }
    std::lock_guard lock(fifo_->mutex);
    Fifo& f = fifo_->fifo;
    if (block.sample_rate != rate_ || block.channels != channels_) {
      // Sound of another format starts afresh.
      sound_.reset();
      held_.clear();
      f.pending_audio.clear();
      rate_ = block.sample_rate;
      channels_ = block.channels;
    }
    f.sample_rate = block.sample_rate;
    f.channels = block.channels;
    if (block.timestamp <= 0 || !timed_ || block.channels == 0 || block.sample_rate <= 0) {
      // Without times the sound joins the newest picture.
      std::vector<std::int16_t>& into = f.slots.empty() ? f.pending_audio : f.slots.back().audio;
      into.insert(into.end(), block.samples.begin(), block.samples.end());
      if (!f.slots.empty()) f.bytes += 2 * block.samples.size();
      return;
    }
    // The sound waits while the first of its run settle where the run lies
    // on the source's clock, then each block goes where its time is.
    const std::int64_t stamp = block.timestamp;
    const std::uint64_t frames = block.samples.size() / block.channels;
    held_.push_back(std::move(block.samples));
    for (const source_clock::SoundClock::Placed& p : sound_.push(stamp, frames, rate_)) {
      std::vector<std::int16_t> samples = std::move(held_.front());
      held_.pop_front();
      place_sound(f, samples, p.origin, p.pos);
    }
  }

  void payload(Payload p) {
    std::lock_guard lock(fifo_->mutex);
    Fifo& f = fifo_->fifo;
    (f.slots.empty() ? f.pending_payloads : f.slots.back().payloads).push_back(std::move(p));
  }

 private:
  // A picture after a late one that left numbers free: while the slots
  // since the gap are still held, their pictures move one number back (the
  // first over a repeat) and this one takes the newest. False when they
  // are not all held.
  bool take_back(Fifo& f, ndi::VideoFrame& frame, const source_clock::PictureClock::Place& place) {
    const std::size_t n = f.slots.size();
    if (place.back == 0 || n < place.back + 1) return false;
    for (std::size_t i = 0; i <= place.back; ++i)
      if (f.slots[n - 1 - i].video.seq != place.seq - i) return false;
    const std::size_t first = n - 1 - place.back;
    std::uint64_t before = 0, after = 0;
    for (std::size_t i = first; i < n; ++i) before += f.slots[i].video.data.size();
    for (std::size_t i = first; i < n; ++i) {
      Slot& s = f.slots[i];
      const std::uint64_t seq = s.video.seq;
      if (i + 1 < n) {
        s.video = std::move(f.slots[i + 1].video);
      } else {
        for (scte::Cue& cue : frame.cues) s.payloads.push_back(Payload{Payload::Cue{std::move(cue)}});
        frame.cues.clear();
        s.video = std::move(frame);
      }
      s.video.seq = seq;
      after += s.video.data.size();
    }
    f.bytes = f.bytes - std::min(f.bytes, before) + after;
    return true;
  }

  static ndi::VideoFrame copy_of(const ndi::VideoFrame& v) {
    ndi::VideoFrame c = v;
    c.cues.clear();
    return c;
  }

  // Stores one slot under the memory cap; the pending payloads go with it.
  void store(Fifo& f, Slot slot, Clock::time_point now) {
    const std::uint64_t size = slot.video.data.size();
    while (!f.slots.empty() && f.bytes + size > cap_bytes_) {
      Slot oldest = std::move(f.slots.front());
      f.slots.pop_front();
      const std::uint64_t held = slot_bytes(oldest);
      f.bytes = f.bytes > held ? f.bytes - held : 0;
      ++f.dropped;
      carry_forward(f, std::move(oldest.payloads));
    }
    std::vector<Payload> own = std::move(slot.payloads);
    slot.payloads = std::exchange(f.pending_payloads, {});
    slot.payloads.reserve(slot.payloads.size() + own.size());
    for (Payload& p : own) slot.payloads.push_back(std::move(p));
    if (!timed_) slot.audio = std::exchange(f.pending_audio, {});
    slot.arrived = now;
    slot.sound_end = slot.at;
    f.bytes += slot_bytes(slot);
    ++f.frames_in;
    f.slots.push_back(std::move(slot));
  }

  // Puts sound into the slots whose frame intervals hold its samples: its
  // sample frame j lies `pos + j` sample frames after `origin` on the
  // source's clock. What lies beyond the newest slot waits for the pictures
  // to come; what lies before the oldest (its frames have aired, or came
  // before the first picture) or between slots (the frames a dump took)
  // goes.
  void place_sound(Fifo& f, std::span<const std::int16_t> samples, std::int64_t origin, std::uint64_t pos) {
    const std::size_t ch = channels_;
    const std::uint64_t frames = samples.size() / ch;
    // The block's sample frames before the first that lies at or after
    // `until` (at least one more than `j`).
    const auto before = [&](std::uint64_t j, std::int64_t until) {
      const std::int64_t d = until - origin;
      const std::uint64_t run = d <= 0 ? 0 : frames_until(0, d, rate_);
      return std::min(frames, std::max(j + 1, run > pos ? run - pos : 0));
    };
    std::uint64_t j = 0;
    while (j < frames) {
      const std::int64_t t = origin + frames_span(pos + j, rate_);
      auto it = std::find_if(f.slots.rbegin(), f.slots.rend(), [&](const Slot& s) { return s.at != 0 && s.at <= t; });
      if (it == f.slots.rend()) {
        if (f.slots.empty()) {
          wait(f, samples.subspan(j * ch), t);
          return;
        }
        j = before(j, f.slots.front().at);
        continue;
      }
      Slot& slot = *it;
      std::int64_t end = slot.at + frame_length(slot.video);
      if (it != f.slots.rbegin()) end = std::min(end, std::prev(it)->at);
      if (t >= end) {
        if (it == f.slots.rbegin()) {
          wait(f, samples.subspan(j * ch), t);
          return;
        }
        j = before(j, std::prev(it)->at);
        continue;
      }
      const std::uint64_t m = before(j, end);
      f.bytes += 2 * join(slot.audio, slot.sound_end, samples.subspan(j * ch, (m - j) * ch), t, ch, rate_);
      j = m;
    }
  }

  // Sound for pictures yet to come, behind what already waits.
  void wait(Fifo& f, std::span<const std::int16_t> samples, std::int64_t t) {
    if (f.pending_audio.empty()) pending_at_ = pending_end_ = t;
    join(f.pending_audio, pending_end_, samples, t, channels_, rate_);
    if (pending_end_ - pending_at_ > kMaxPending) {
      const std::uint64_t drop = frames_until(pending_at_, pending_end_ - kMaxPending, rate_);
      const std::size_t n = std::min<std::size_t>(drop * channels_, f.pending_audio.size());
      f.pending_audio.erase(f.pending_audio.begin(), f.pending_audio.begin() + static_cast<std::ptrdiff_t>(n));
      pending_at_ += frames_span(n / channels_, rate_);
    }
  }

  std::shared_ptr<SharedDelayStats> stats_;
  std::shared_ptr<SharedFifo> fifo_;
  std::shared_ptr<preview::Preview> preview_;
  const std::uint64_t cap_bytes_;
  Clock::time_point last_update_ = Clock::now();
  std::uint64_t frames_since_ = 0;
  source_clock::PictureClock pictures_;
  source_clock::SoundClock sound_;
  bool timed_ = false;  // the last picture carried the source's time
  std::deque<std::vector<std::int16_t>> held_;  // sound waiting for its place
  std::int32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  std::optional<ndi::VideoFrame> last_live_;  // the newest picture, while the buffer is a live output's
  std::int64_t pending_at_ = 0, pending_end_ = 0;  // of the buffer's waiting sound
};

}  // namespace

void ingest_thread(chan::Receiver<ndi::VideoFrame> video, chan::Receiver<ndi::AudioFrame> audio,
                   chan::Receiver<Payload> payloads, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<SharedDelayStats> stats, std::shared_ptr<SharedFifo> fifo,
                   std::shared_ptr<preview::Preview> preview, std::uint64_t cap_bytes) {
  Ingest ingest(std::move(stats), std::move(fifo), std::move(preview), cap_bytes);
  if (stop->load()) return;
  chan::Any any(video, audio, payloads);
  for (;;) {
    if (any.wait_for(kIngestWait)) {
      // One of each that is ready; no queue has priority.
      if (auto frame = video.try_recv()) ingest.video(std::move(*frame));
      if (auto block = audio.try_recv()) ingest.audio(std::move(*block));
      if (auto p = payloads.try_recv()) ingest.payload(std::move(*p));
      if (video.disconnected() || audio.disconnected() || payloads.disconnected()) return;
    }
    if (stop->load()) return;
  }
}

}  // namespace quorvel::delay
