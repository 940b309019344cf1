// The audio encode thread "aenc": processing, loudness, AAC-LC and the
// audio PID, kept on the video's content timeline.
#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "base/prio.hpp"
#include "base/stop.hpp"
#include "encoder/engine.hpp"
#include "media/aenc.hpp"
#include "media/source_clock.hpp"

namespace quorvel::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How far, in sample frames, a block may start from where its place is
// before the place is kept by silence or a cut (the rounding of stamps).
constexpr std::int64_t kPlaceTolerance = 2;

// Runs on the "aenc" thread. `block` prepares the encoder and channel layout, then `take` places,
// processes, meters and encodes the block. Everything hangs on `written_`, the count of sample
// frames per channel handed to the encoder, silence included: a block's expected place minus
// `written_` tells how much silence to add or sound to cut.
class AudioWorker {
 public:
  AudioWorker(const Shared& shared, chan::Sender<ts::Packets> packets, ts::Muxer muxer)
      : shared_(shared), packets_(std::move(packets)), muxer_(std::move(muxer)),
        meter_(audio_proc::LoudnessMeter::make(48000, 2)) {
    processor_.configure(shared.settings.audio.processing);
    std::lock_guard lock(shared.stats->mutex);
    shared.stats->stats.audio_processing = shared.settings.audio.processing.describe();
  }

  void apply(const audio_proc::AudioProcessingConfig& cfg) {
    processor_.configure(cfg);
    std::lock_guard lock(shared_.stats->mutex);
    shared_.stats->stats.audio_processing = cfg.describe();
    shared_.stats->stats.log(fmt::format("audio processing: {}", cfg.describe()));
  }

  // May move the samples out of `b` into `held_`, so the caller must not use the block afterwards.
  // Blocks without channels or a positive rate are ignored before they can reach a division.
  void block(ndi::AudioFrame& b) {
    const unsigned out_channels = std::min<unsigned>(b.channels, 2);
    if (b.channels == 0 || b.sample_rate <= 0) return;
    if (!encoder_ || encoder_->sample_rate() != static_cast<std::uint32_t>(b.sample_rate) ||
        encoder_->channels() != out_channels) {
      auto made = aenc::AacEncoder::make(static_cast<std::uint32_t>(b.sample_rate), out_channels,
                                         shared_.settings.audio.bitrate_kbps);
      if (!made) {
        shared_.stats->log(fmt::format("audio encoder: {}", made.error().full()));
        // Without this pause a format the encoder refuses would be retried, and logged, for each
        // incoming block.
        stop::sleep_for(std::chrono::seconds(1), *shared_.stop);  // before the next try
        return;
      }
      shared_.stats->log(fmt::format("audio encoder: AAC-LC {} ch @ {} Hz {} kbit/s", out_channels, b.sample_rate,
                                     shared_.settings.audio.bitrate_kbps));
      encoder_.emplace(std::move(*made));
      // A new encoder means a new count, so placement restarts with it; leaving the old `written_`
      // would make the next blocks look far ahead and cut them. `sound_` and `held_` are emptied
      // together because they must stay in step. `first_wait_` is kept, so a format change does
      // not begin another two-second wait.
      written_ = silence_ = trimmed_ = 0;
      smoothed_set_ = false;
      anchor_.reset();
      anchor_from_video_ = false;
      sound_.reset();
      held_.clear();
    }
    // True only above two channels: the first two are kept and the rest discarded, not mixed in.
    // With 6 channels, 4800 interleaved samples are 800 frames and become 1600 samples.
    if (b.channels > out_channels) {
      const std::size_t frames = b.samples.size() / b.channels;
      std::vector<std::int16_t> out(frames * out_channels);
      for (std::size_t i = 0; i < frames; ++i)
        for (unsigned j = 0; j < out_channels; ++j)
          out[i * out_channels + j] = b.samples[i * b.channels + std::min(j, b.channels - 1)];
      b.samples = std::move(out);
      b.channels = out_channels;
    }
    if (!shared_.settings.clock.lock_output) {
      if (!anchored()) return;
      if (b.timestamp >= 0) {
        // The block waits while the first of its run settle where the run
        // lies on the source's clock, then goes where its place is.
        if (!anchor_) anchor_ = b.timestamp;
        // Read before the move below, which leaves `b` without its samples.
        const std::int64_t stamp = b.timestamp;
        const std::uint64_t frames = b.samples.size() / b.channels;
        const std::int32_t rate = b.sample_rate;
        held_.push_back(std::move(b));
        // One push can release no block, one or several. Each place returned belongs to the oldest
        // block held, so pushes to `sound_` and `held_` must stay paired and in order.
        for (const source_clock::SoundClock::Placed& p : sound_.push(stamp, frames, rate)) {
          ndi::AudioFrame next = std::move(held_.front());
          held_.pop_front();
          take(next, p.start);
        }
        return;
      }
    }
    take(b, std::nullopt);
  }

 private:
  // Positions, processes and encodes one block; `start` is where its first
  // sample frame lies on the source's clock, when the block has a stamp.
  void take(ndi::AudioFrame& b, std::optional<std::int64_t> start) {
    const std::uint64_t rate = static_cast<std::uint64_t>(b.sample_rate);
    // Placement comes before processing, so cut sound never reaches the processor or the meter,
    // and inserted silence goes to the encoder without passing through either.
    if (!position(b, rate, start)) return;
    processor_.process_i16(b.samples, b.channels, b.sample_rate);
    meter_.push_i16(b.samples, b.channels, b.sample_rate);
    encode(b.samples, true);
    {
      std::lock_guard lock(shared_.stats->mutex);
      // `written_` does not yet include this block, so the clock shown is where the block starts.
      shared_.stats->stats.audio_clock_s = static_cast<double>(written_) / static_cast<double>(rate);
    }
    const auto now = SteadyClock::now();
    const double e = std::chrono::duration<double>(now - last_report_).count();
    if (e >= 1.0) {
      std::lock_guard lock(shared_.stats->mutex);
      Stats& s = shared_.stats->stats;
      // Divided by the time really elapsed, as reports come with blocks and may be late: 16000
      // bytes in 1.0 s give 128 kbit/s.
      s.audio_kbps = static_cast<double>(window_bytes_) * 8.0 / e / 1000.0;
      s.aac_frames = frames_total_;
      s.silence_inserted_ms = static_cast<double>(silence_) * 1000.0 / static_cast<double>(rate);
      s.audio_trimmed_ms = static_cast<double>(trimmed_) * 1000.0 / static_cast<double>(rate);
      // A changed sequence number is the request to restart loudness; a fresh meter of the same
      // rate and channel count replaces the old one before the reading below.
      if (s.loudness_reset_seq != reset_seq_) {
        meter_ = audio_proc::LoudnessMeter::make(static_cast<std::int32_t>(meter_.rate()), meter_.channels());
        reset_seq_ = s.loudness_reset_seq;
      }
      s.loudness = meter_.read(processor_.gain_reduction_db());
      last_report_ = now;
      window_bytes_ = 0;
    }
    written_ += b.samples.size() / b.channels;
  }

  // Free-running: whether the timeline's origin is known, or the wait for
  // it is over (the block is dropped otherwise). An origin the pictures
  // give is followed as they settle it.
  bool anchored() {
    if (!first_wait_) first_wait_ = SteadyClock::now();
    // Once the anchor has come from a block's own stamp it stays, even if the pictures give an
    // origin later; switching then would shift sound already placed.
    if (!anchor_ || anchor_from_video_) {
      std::lock_guard lock(shared_.sync->mutex);
      if (const auto& origin = shared_.sync->sync.first_video_ts) {
        anchor_ = *origin;
        anchor_from_video_ = true;
      }
    }
    return anchor_ || SteadyClock::now() - *first_wait_ >= std::chrono::seconds(2);
  }

  // `log_errors` is false for inserted silence, so a failure there adds no log line.
  void encode(std::span<const std::int16_t> samples, bool log_errors) {
    auto frames = encoder_->push(samples);
    if (!frames) {
      if (log_errors) shared_.stats->log(fmt::format("aac: {}", frames.error().full()));
      return;
    }
    // The encoder may return no frame or several for one push. Sending does not wait for room and
    // its result is ignored, yet the frame still counts in the bitrate and frame totals.
    for (const auto& f : *frames) {
      (void)packets_.try_send(muxer_.audio(f.data, f.pts + kContentOrigin));
      window_bytes_ += f.data.size();
      ++frames_total_;
    }
  }

  // Drops `n` frames from the block's front.
  static void cut(ndi::AudioFrame& b, std::uint64_t n) {
    // `n` counts sample frames, not samples, and must not exceed what the block holds; callers
    // clamp it first.
    b.samples.erase(b.samples.begin(), b.samples.begin() + static_cast<std::ptrdiff_t>(n * b.channels));
  }

  // Places the block on the timeline; false when it is dropped.
  bool position(ndi::AudioFrame& b, std::uint64_t rate, std::optional<std::int64_t> start) {
    if (!shared_.settings.clock.lock_output) return start ? place_free(b, rate, *start) : true;
    const std::uint64_t frames = b.samples.size() / b.channels;
    if (!first_wait_) first_wait_ = SteadyClock::now();
    const bool waited_out = SteadyClock::now() - *first_wait_ >= std::chrono::seconds(2);
    std::optional<SourceSync::Grid> grid;
    std::optional<double> offset;
    {
      std::lock_guard lock(shared_.sync->mutex);
      grid = shared_.sync->sync.grid;
      offset = shared_.sync->sync.source_offset_ns;
    }
    // Until the video thread publishes its grid, blocks are dropped for two seconds from the first
    // one; after that they are encoded back to back, unplaced.
    if (!grid) return waited_out;
    // The capture time stands in when the block has no stamp or the source offset is unknown.
    // Stamps are in 100 ns units, hence the factor 100, and a negative result is held at zero
    // before the unsigned cast.
    std::uint64_t t = b.capture_ns;
    if (b.timestamp >= 0 && offset)
      t = static_cast<std::uint64_t>(std::max(0.0, static_cast<double>(b.timestamp) * 100.0 + *offset));
    const std::uint64_t since = t > grid->origin_ns ? t - grid->origin_ns : 0;
    // Half a grid period is added: 1 s after the origin with a 20 ms period at 48 kHz gives 1.01
    // s, or 48480 frames. The product needs 128 bits, since nanoseconds times 48000 would overflow
    // 64 bits after about four and a half days.
    const auto expected = static_cast<std::int64_t>(static_cast<unsigned __int128>(since + grid->period_ns / 2) *
                                                    rate / 1'000'000'000);
    const double diff = static_cast<double>(expected) - static_cast<double>(written_);
    // Each block moves the average by a sixteenth of its deviation, so a single block 160 frames
    // off shifts it by 10. The first block sets it outright, so a starting gap is corrected at
    // once.
    smoothed_ = smoothed_set_ ? smoothed_ + (diff - smoothed_) * 0.0625 : diff;
    smoothed_set_ = true;
    if (std::abs(smoothed_) >= static_cast<double>(encoder_->frame_length())) {
      const auto n = static_cast<std::int64_t>(std::llround(smoothed_));
      // The correction below is made in one step; keeping the old average would apply it again on
      // the next block.
      smoothed_ = 0.0;
      if (n > 0) {
        insert_silence(static_cast<std::uint64_t>(n), b.channels, rate);
      } else {
        // At most this block is cut. `written_` stays put for cut frames, so any remaining excess
        // shows up again in later differences.
        const std::uint64_t m = std::min<std::uint64_t>(static_cast<std::uint64_t>(-n), frames);
        cut(b, m);
        trimmed_ += m;
      }
    }
    report_offset(rate);
    return !b.samples.empty();
  }

  // A free-running channel's block whose first sample frame lies at `start`
  // on the source's clock: the sound before the origin is cut, and the
  // block goes where its start puts it, after silence or over sound
  // already encoded. Its own stamp only shows in `av_offset_ms`.
  bool place_free(ndi::AudioFrame& b, std::uint64_t rate, std::int64_t start) {
    const std::uint64_t frames = b.samples.size() / b.channels;
    // Stamps count 100 ns, so 1e7 make a second. This smoothed value is for reporting and moves no
    // sound here, unlike in the locked path.
    const double stamped = static_cast<double>(b.timestamp - *anchor_) * static_cast<double>(rate) / 1e7;
    const double raw = stamped - static_cast<double>(written_);
    smoothed_ = smoothed_set_ ? smoothed_ + (raw - smoothed_) * 0.0625 : raw;
    smoothed_set_ = true;
    std::int64_t expected = 0;
    if (start < *anchor_) {
      // A start 15 ms early is 150000 units, or 720 frames at 48 kHz. Less than one whole frame
      // gives zero and nothing is cut. What remains begins at the origin, so `expected` stays 0.
      const std::uint64_t n = static_cast<std::uint64_t>(*anchor_ - start) * rate / 10'000'000;
      if (n >= 1) {
        const std::uint64_t m = std::min(n, frames);
        cut(b, m);
        trimmed_ += m;
        if (b.samples.empty()) return false;
      }
    } else {
      expected = static_cast<std::int64_t>(static_cast<std::uint64_t>(start - *anchor_) * rate / 10'000'000);
    }
    // Compared with the running total rather than the previous block, so differences within the
    // tolerance cannot add up unnoticed. With 48000 expected, 47998 written changes nothing, while
    // 47900 inserts 100 silent frames.
    const std::int64_t diff = expected - static_cast<std::int64_t>(written_);
    if (diff > kPlaceTolerance) {
      insert_silence(static_cast<std::uint64_t>(diff), b.channels, rate);
    } else if (diff < -kPlaceTolerance) {
      // A block lying wholly over sound already encoded is cut to nothing and dropped by the
      // return below.
      const std::uint64_t m = std::min<std::uint64_t>(static_cast<std::uint64_t>(-diff), b.samples.size() / b.channels);
      cut(b, m);
      trimmed_ += m;
    }
    report_offset(rate);
    return !b.samples.empty();
  }

  void insert_silence(std::uint64_t n, unsigned channels, std::uint64_t rate) {
    // Ten seconds at most per call, which bounds the buffer. `written_` advances only by what was
    // added, so a free-running gap of 25 s is filled over three blocks: 10, 10 and 5 s.
    const std::uint64_t add = std::min<std::uint64_t>(n, 10 * rate);
    std::vector<std::int16_t> quiet(add * channels, 0);
    encode(quiet, false);
    written_ += add;
    silence_ += add;
  }

  void report_offset(std::uint64_t rate) {
    std::lock_guard lock(shared_.stats->mutex);
    // Negative when the encoded sound lags its expected place: an average of 480 frames at 48 kHz
    // shows as -10 ms.
    shared_.stats->stats.av_offset_ms = -smoothed_ * 1000.0 / static_cast<double>(rate);
  }

  // Held by reference, so it must outlive the worker.
  const Shared& shared_;
  chan::Sender<ts::Packets> packets_;
  ts::Muxer muxer_;
  audio_proc::AudioProcessor processor_;
  audio_proc::LoudnessMeter meter_;
  std::optional<aenc::AacEncoder> encoder_;
  std::optional<SteadyClock::time_point> first_wait_;
  std::optional<std::int64_t> anchor_;
  bool anchor_from_video_ = false;  // `anchor_` is the pictures' origin
  source_clock::SoundClock sound_;
  std::deque<ndi::AudioFrame> held_;  // waiting for their place
  std::uint64_t written_ = 0, silence_ = 0, trimmed_ = 0;
  double smoothed_ = 0.0;
  bool smoothed_set_ = false;
  std::uint64_t window_bytes_ = 0, frames_total_ = 0, reset_seq_ = 0;
  SteadyClock::time_point last_report_ = SteadyClock::now();
};

}  // namespace

void audio_thread(const Shared& shared, chan::Receiver<ndi::AudioFrame> audio, chan::Sender<ts::Packets> packets,
                  ts::Muxer muxer, chan::Receiver<audio_proc::AudioProcessingConfig> settings) {
  (void)prio::raise_thread_nice();  // as the video thread
  AudioWorker worker(shared, std::move(packets), std::move(muxer));
  while (!shared.stop->load()) {
    // The timeout lets the loop look at the stop flag while no sound arrives. Waiting settings are
    // applied just before the next block, so without sound they stay queued.
    auto block = audio.recv_for(std::chrono::milliseconds(100));
    if (!block) {
      if (audio.disconnected()) return;
      continue;
    }
    while (auto cfg = settings.try_recv()) worker.apply(*cfg);
    worker.block(*block);
  }
}

}  // namespace quorvel::engine
