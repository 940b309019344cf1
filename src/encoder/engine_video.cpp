// The video encode thread "venc": free-running or genlocked to the channel's
// reference clock, with the SCTE cue rail.
#include <fmt/format.h>

#include "base/prio.hpp"
#include "base/rise.hpp"
#include "base/stop.hpp"
#include "encoder/engine.hpp"
#include "media/codec.hpp"

namespace quorvel::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the encoder was opened for. Two rasters are equal only when all four numbers match, so 25/1
// and 50/2 count as different and lead to a reopening although the rate is the same.
struct Raster {
  std::uint32_t width = 0, height = 0;
  std::int32_t fps_n = 0, fps_d = 0;
  bool operator==(const Raster&) const = default;
};

Raster raster_of(const ndi::VideoFrame& f) { return {f.width, f.height, f.frame_rate_n, f.frame_rate_d}; }

// Carries one picture at a time through encoder, muxer and cue rail, and keeps the figures of that
// work. encode() uses encoder_ without checking it, so a loop must have had a successful open()
// first and must not call encode() between release() and the next one.
class VideoWorker {
 public:
  VideoWorker(const Shared& shared, chan::Sender<ts::Packets> packets, ts::Muxer muxer)
      : shared_(shared), packets_(std::move(packets)), muxer_(std::move(muxer)) {
    rail_.cfg = shared.settings.scte;
  }

  // Opens the encoder for `frame`'s raster; false (after the logged pause)
  // when it cannot.
  bool open(const ndi::VideoFrame& frame) {
    // gpu_ belongs to the worker and not to the encoder, so it stays the same across reopenings.
    auto opened = codec::open_encoder(shared_.settings.video, frame.width, frame.height, frame.frame_rate_n,
                                      frame.frame_rate_d, frame.interlaced, gpu_);
    if (!opened) {
      shared_.stats->log(fmt::format("video encoder: {}", opened.error().full()));
      // Keeps a failing open from spinning and flooding the log. Afterwards genlocked tries the
      // same pending picture again, while free_running goes on to the next one.
      stop::sleep_for(std::chrono::seconds(1), *shared_.stop);  // before the next try
      return false;
    }
    const auto& v = shared_.settings.video;
    std::string line = fmt::format("video encoder: {} — {}x{} @ {}/{} {} kbit/s {} GOP {} frames", opened->description,
                                   frame.width, frame.height, frame.frame_rate_n, frame.frame_rate_d, v.bitrate_kbps,
                                   v.profile, opened->codec.gop());
    if (shared_.settings.clock.lock_output)
      line += fmt::format(" — output genlocked to the {} clock", clock::display_name(shared_.settings.clock.reference));
    {
      std::lock_guard lock(shared_.stats->mutex);
      shared_.stats->stats.log(line);
      shared_.stats->stats.encoder_name = opened->description;
    }
    // Reached only on success. A failed open leaves encoder_ and raster_ as they were, so
    // needs_open() still answers true for a picture of the new raster.
    encoder_.emplace(std::move(opened->codec));
    raster_ = raster_of(frame);
    return true;
  }

  bool needs_open(const ndi::VideoFrame& frame) const { return !encoder_ || raster_of(frame) != raster_; }
  void release() { encoder_.reset(); }
  bool output_any() const { return output_any_; }

  // Encodes `frame` at `pts` and sends what comes out.
  void encode(const ndi::VideoFrame& frame, std::vector<scte::Cue>& cues, std::uint64_t pts) {
    const auto t0 = SteadyClock::now();
    // A rise in the receiver connections since the last look is passed as the wish for a key
    // frame, so that whoever just joined can start decoding.
    auto result = encoder_->encode(frame.data, static_cast<std::int64_t>(pts), joins_.rose());
    if (!result) {
      shared_.stats->log(fmt::format("encode: {}", result.error().full()));
      return;
    }
    // No error but no unit either: the encoder gave nothing out for this picture, so nothing is
    // muxed or counted.
    if (!*result) return;
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    const auto& unit = **result;
    (void)packets_.try_send(muxer_.video(unit.bytes, pts, pts, unit.key));
    // Runs after the picture's own packets are sent and for each encoded unit, with or without
    // cues. The rail writes through the same muxer and channel as the video.
    const auto described = rail_.on_cues(cues, muxer_, packets_, pts);
    {
      std::lock_guard lock(shared_.stats->mutex);
      Stats& s = shared_.stats->stats;
      // Seconds since the content origin in 90 kHz ticks: 450000 ticks past it read as 5.0.
      s.video_clock_s = static_cast<double>(pts - kContentOrigin) / 90000.0;
      s.scte_sections = rail_.sections;
      s.scte_nulls = rail_.nulls;
      if (described) {
        s.scte_last = *described;
        s.log(fmt::format("SCTE-35 section muxed: {}", *described));
      }
    }
    output_any_ = true;
    ++window_pictures_;
    window_bytes_ += unit.bytes.size();
    window_ms_ += ms;
    if (unit.key) ++keyframes_;
  }

  // Publishes the window's figures once it has lasted a second.
  void maybe_report(const clock::Genlock* genlock, std::uint64_t slots) {
    const auto now = SteadyClock::now();
    const double e = std::chrono::duration<double>(now - window_start_).count();
    if (e < 1.0) return;
    std::lock_guard lock(shared_.stats->mutex);
    Stats& s = shared_.stats->stats;
    s.fps_out = static_cast<double>(window_pictures_) / e;
    // A window can close without a single encoded picture, hence the guard against dividing by
    // zero.
    s.encode_ms = window_pictures_ != 0 ? window_ms_ / static_cast<double>(window_pictures_) : 0.0;
    // 750000 bytes in a window of 1.0 s give 6000 kbit/s.
    s.video_kbps = static_cast<double>(window_bytes_) * 8.0 / e / 1000.0;
    s.keyframes = keyframes_;
    // free_running passes null, which leaves the genlock figures in the record untouched.
    if (genlock != nullptr) {
      s.genlock_repeats = genlock->repeats;
      s.genlock_drops = genlock->drops;
      // How far the source runs ahead of the slots (positive) or behind them (negative), in parts
      // per million: 90009 pictures over 90000 slots give 100. Below 50 slots one picture more or
      // less would already show as 20000 or more, so 0 is reported.
      s.source_drift_ppm = slots < 50 ? 0.0
                                      : (static_cast<double>(genlock->pictures_in) - static_cast<double>(slots)) /
                                            static_cast<double>(slots) * 1e6;
    }
    // Only the window's sums start again; keyframes_ keeps counting for the worker's whole life.
    window_start_ = now;
    window_pictures_ = 0;
    window_bytes_ = 0;
    window_ms_ = 0.0;
  }

  const Raster& raster() const { return raster_; }

 private:
  // Held by reference, so the shared state must outlive the worker.
  const Shared& shared_;
  chan::Sender<ts::Packets> packets_;
  ts::Muxer muxer_;
  ScteRail rail_;
  codec::Gpu gpu_;
  std::optional<codec::VideoEnc> encoder_;
  Raster raster_;
  bool output_any_ = false;
  SteadyClock::time_point window_start_ = SteadyClock::now();
  std::uint64_t window_pictures_ = 0;
  std::uint64_t window_bytes_ = 0;
  double window_ms_ = 0.0;
  std::uint64_t keyframes_ = 0;
  // Initialised from shared_, so it has to stay declared below it: members are built in
  // declaration order.
  rise::Watch joins_{shared_.connections};  // a new SRT receiver wants a key frame
};

// Hands a used picture's buffer back to the capture thread.
void recycle(const Shared& shared, ndi::VideoFrame& frame) {
  // Moves the bytes out, so the frame must not be encoded afterwards. Without a pool the buffer
  // stays with the frame and is freed with it.
  if (shared.pictures) shared.pictures->give(std::move(frame.data));
}

// Waits for a picture; nothing when stopping or when the producer is gone.
std::optional<ndi::VideoFrame> next_picture(const Shared& shared, chan::Receiver<ndi::VideoFrame>& rx) {
  // The 100 ms wait bounds how long a stop goes unnoticed. The queue is tried before the
  // disconnect check.
  while (!shared.stop->load()) {
    if (auto frame = rx.recv_for(std::chrono::milliseconds(100))) return frame;
    if (rx.disconnected()) return std::nullopt;
  }
  return std::nullopt;
}

// Encodes each picture once, as it arrives. Output time follows the picture's sequence number, so
// a gap in the numbers becomes a gap in the timeline.
void free_running(const Shared& shared, chan::Receiver<ndi::VideoFrame>& rx, VideoWorker& worker) {
  for (;;) {
    auto frame = next_picture(shared, rx);
    if (!frame) return;
    if (worker.needs_open(*frame) && !worker.open(*frame)) continue;
    std::vector<scte::Cue> cues = std::move(frame->cues);
    frame->cues.clear();
    const std::uint64_t pts = content_90k(frame->seq, frame->frame_rate_n, frame->frame_rate_d);
    if (frame->timestamp >= 0) {
      // The source time of the timeline's origin, where the sound is
      // placed from: this picture's place on the source's clock less its
      // place on the timeline.
      std::lock_guard lock(shared.sync->mutex);
      // Source timestamps count 100 ns units, so 90 kHz ticks are scaled by 1000/9: 90000 ticks
      // become 10000000 units, one second.
      shared.sync->sync.first_video_ts =
          frame->timestamp - static_cast<std::int64_t>((pts - kContentOrigin) * 1000 / 9);
    }
    worker.encode(*frame, cues, pts);
    recycle(shared, *frame);
    worker.maybe_report(nullptr, 0);
  }
}

// Output runs on slots of the reference clock and not on arrivals: each slot encodes the newest
// picture, again if no new one came. The outer loop runs once per raster, the inner one once per
// slot.
void genlocked(const Shared& shared, chan::Receiver<ndi::VideoFrame>& rx, VideoWorker& worker) {
  auto first = next_picture(shared, rx);
  if (!first) return;
  std::optional<ndi::VideoFrame> pending = std::move(first);
  ndi::VideoFrame current;
  while (!shared.stop->load()) {
    // (Re)open on the pending picture and anchor a new grid.
    if (!worker.open(*pending)) continue;
    current = std::move(*pending);
    pending.reset();
    // A zero or negative rate becomes 1, which keeps the division below defined.
    const std::int64_t N = current.frame_rate_n >= 2 ? current.frame_rate_n : 1;
    const std::int64_t D = current.frame_rate_d >= 2 ? current.frame_rate_d : 1;
    // Truncated to whole nanoseconds: 25/1 gives 40000000, 30000/1001 gives 33366666.
    const std::uint64_t period = static_cast<std::uint64_t>(D) * 1'000'000'000ull / static_cast<std::uint64_t>(N);
    // Read after the encoder has opened, so a slow opening does not leave the first slots already
    // overdue.
    const std::uint64_t origin = shared.clock->now_ns();
    {
      std::lock_guard lock(shared.sync->mutex);
      shared.sync->sync.grid = SourceSync::Grid{origin, period};
    }
    clock::Genlock counts(N, D);
    counts.pictures_in = 1;
    bool have_new = true;  // the opening picture counts for the first slot
    for (std::uint64_t k = 0; !shared.stop->load(); ++k) {
      // Slots fall due in the middle of their period: at 25/1 that is 20, 60 and 100 ms after the
      // origin. Each is reckoned from the origin, so oversleeping does not add up. A late slot is
      // encoded at once, not skipped.
      const std::uint64_t due = origin + period / 2 + k * period;
      const std::uint64_t now = shared.clock->now_ns();
      if (now < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
      auto taken = rx.drain();
      counts.pictures_in += taken.size();
      if (taken.empty() && !have_new) {
        ++counts.repeats;
      } else if (taken.size() > 1) {
        // Of three waiting pictures the two older ones count as drops and give their buffers back;
        // the newest is kept for this slot.
        counts.drops += taken.size() - 1;
        for (std::size_t i = 0; i + 1 < taken.size(); ++i) recycle(shared, taken[i]);
      }
      have_new = false;
      if (!taken.empty()) {
        ndi::VideoFrame newest = std::move(taken.back());
        // A new raster ends this grid. The old encoder is released before the outer loop opens the
        // next, so the two never exist together.
        if (raster_of(newest) != worker.raster()) {
          pending = std::move(newest);
          worker.release();
          break;
        }
        // Must come before the assignment, which would otherwise discard the old picture's buffer
        // instead of returning it to the pool.
        recycle(shared, current);
        current = std::move(newest);
      }
      if (current.capture_ns != 0 && current.timestamp >= 0) {
        // Offset in nanoseconds between the channel's clock and the source's, whose timestamp is
        // scaled from 100 ns units.
        const double s = static_cast<double>(current.capture_ns) - 100.0 * static_cast<double>(current.timestamp);
        std::lock_guard lock(shared.sync->mutex);
        auto& off = shared.sync->sync.source_offset_ns;
        // The first value is taken whole; later ones move the offset by 1/32 of the difference, so
        // a 3.2 ms jump in arrival shifts it by only 0.1 ms.
        off = off ? *off + (s - *off) * 0.03125 : s;
      }
      std::vector<scte::Cue> cues = std::move(current.cues);
      // The picture may be encoded again in the next slot. With its cues moved out, a repeat does
      // not send them twice.
      current.cues.clear();
      worker.encode(current, cues, content_90k(k, current.frame_rate_n, current.frame_rate_d));
      worker.maybe_report(&counts, k + 1);
    }
    // Without a pending picture the slot loop ended because of a stop, not a new raster.
    if (!pending) return;
  }
}

}  // namespace

void video_thread(const Shared& shared, chan::Receiver<ndi::VideoFrame> video, chan::Sender<ts::Packets> packets,
                  ts::Muxer muxer) {
  // Ahead of ordinary processes, so that other work on the box does not take
  // the time the channel needs to keep up; below the pacing threads.
  (void)prio::raise_thread_nice();
  VideoWorker worker(shared, std::move(packets), std::move(muxer));
  // Chosen once, when the thread starts; the worker is the same for both ways of running.
  if (shared.settings.clock.lock_output) {
    genlocked(shared, video, worker);
  } else {
    free_running(shared, video, worker);
  }
}

}  // namespace quorvel::engine
