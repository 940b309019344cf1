// The decoder's output threads "vout" and "aout": units on the output
// timeline to NDI, cues as NDI metadata, preview, meter and taps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/prio.hpp"
#include "base/stop.hpp"
#include "decoder/decoder.hpp"

namespace quorvel::decoder {
namespace {

using namespace std::chrono_literals;

// Packed with the first character in the lowest byte, so the tag reads "DEC " in little-endian
// memory; the space fills the fourth byte.
constexpr std::uint32_t kFourccDec = 'D' | ('E' << 8) | ('C' << 16) | (' ' << 24);

// Re-anchors at this PTS; the timeline's lock is held by the caller, and the
// status record's is taken inside it (the one lock nesting of the decoder).
Clock::time_point reanchor(Timeline& tl, SharedDecStats& stats, std::uint64_t pts, Clock::duration delay,
                           std::optional<Clock::time_point> stream_at, const char* why) {
  // The old anchor has to go first, or the due time asked for next would still be worked out from
  // it.
  tl.anchor.reset();
  const auto due = tl.due(pts, delay, Clock::now(), stream_at);
  std::lock_guard lock(stats.mutex);
  stats.stats.log(why);
  return due;
}

// Takes the timeline's mutex itself, so call it only with that mutex released. Without use_pts it
// answers with the synthesize marker and takes no lock.
std::int64_t timecode_for(const OutArgs& a, std::uint64_t pts) {
  if (!a.use_pts) return kTimecodeSynthesize;
  std::lock_guard lock(a.timeline->mutex);
  return a.timeline->timeline.timecode(pts, a.delay);
}

}  // namespace

// Runs until stop is raised or the picture channel disconnects. Each picture is timed, sent,
// previewed, matched against waiting cues, handed to the taps and then published as the timeline's
// video position, in that order, because the taps take its bytes away.
void video_out_thread(OutArgs a, chan::Receiver<VFrame> frames, chan::Receiver<QueuedCue> cues,
                      config::ScteConfig scte, std::shared_ptr<preview::Preview> preview) {
  const std::string applied = prio::raise_thread_realtime();
  a.stats->log(fmt::format("scheduling: {} · {}", prio::report(), applied));

  std::uint64_t frames_out = 0;
  // Counts pictures since last_write and is the numerator of the output rate; frames_out runs on
  // for the life of the thread.
  std::uint64_t since = 0;
  std::uint64_t late_count = 0;
  std::uint64_t emitted = 0;
  double buffer_avg = 0.0;
  std::vector<QueuedCue> pending;
  auto last_write = Clock::now();

  while (!a.stop->load()) {
    // Drained before the wait for a picture, so cues already queued can be matched to it. They
    // stay in pending until a picture reaches their PTS.
    for (QueuedCue& c : cues.drain()) pending.push_back(std::move(c));
    // The limit on the wait lets the loop look at the stop flag and refresh the rate while no
    // picture arrives.
    auto item = frames.recv_for(100ms);
    if (!item) {
      if (frames.disconnected()) return;
      // While no picture comes the rate falls to what was really handled
      // (0 while the stream stands still), rather than keeping the last one.
      const auto now = Clock::now();
      if (now - last_write >= 1s) {
        const double secs = std::chrono::duration<double>(now - last_write).count();
        std::lock_guard lock(a.stats->mutex);
        // With 12 pictures sent before a stall and 1.2 s gone since the last write this gives 10;
        // the next write, with nothing more sent, gives 0.
        a.stats->stats.fps_out = static_cast<double>(since) / secs;
        a.stats->stats.frames_out = frames_out;
        a.stats->stats.frames_late = late_count;
        last_write = now;
        since = 0;
      }
      continue;
    }
    VFrame& f = *item;

    // Schedule. A wait beyond the output delay by more than 3 s is a jump.
    Clock::time_point due;
    {
      // The lock ends with this block, before the sleep, so the audio thread can use the timeline
      // while this one waits.
      std::lock_guard lock(a.timeline->mutex);
      due = a.timeline->timeline.due(f.pts, a.delay, Clock::now(), f.stream_at);
    }
    auto now = Clock::now();
    const double b = std::chrono::duration<double, std::milli>(due - f.decoded_at).count();
    // A running average that starts at 0 and takes a tenth of each new value: a steady 100 ms
    // reads 10, 19, 27.1 and so on upwards.
    buffer_avg = 0.9 * buffer_avg + 0.1 * b;
    if (due > now) {
      // With a delay of 0.5 s the limit is 3.5 s: a picture due in 3.4 s is waited for, one due in
      // 3.6 s re-anchors. The new due time is not used here, so that picture goes out at once.
      if (due - now > a.delay + kJump) {
        std::lock_guard lock(a.timeline->mutex);
        reanchor(a.timeline->timeline, *a.stats, f.pts, a.delay, f.stream_at, "PTS jump: output timeline re-anchored");
      } else if (!stop::sleep_until(due, *a.stop)) {
        return;
      }
    } else {
      // A late picture is still sent. Past kLate it is counted, and past kJump the timeline is
      // moved too, so that the following pictures are not measured against the old anchor.
      const auto late = now - due;
      if (late > kLate) {
        ++late_count;
        if (late > kJump) {
          std::lock_guard lock(a.timeline->mutex);
          reanchor(a.timeline->timeline, *a.stats, f.pts, a.delay, f.stream_at,
                   "output fell 3 s behind: timeline re-anchored");
        }
      }
    }

    // Read once and after any re-anchoring, so the picture and its cue metadata carry the same
    // value.
    const std::int64_t tc = timecode_for(a, f.pts);
    const auto& pic = f.frame;
    // A denominator of 0 or 1 is sent as 1. A failed send is only logged; the picture still goes
    // to the preview and taps and is counted.
    if (auto st = a.sender->send_video_i420(pic.width, pic.height, static_cast<std::int32_t>(f.fps_num),
                                            f.fps_den < 2 ? 1 : static_cast<std::int32_t>(f.fps_den), pic.data,
                                            pic.interlaced, tc);
        !st)
      a.stats->log("NDI send: " + st.error().full());
    if (preview) preview->push_i420(pic.width, pic.height, pic.data);

    // Cues that fell due at this picture, in queue order.
    std::vector<scte::Cue> due_cues;
    // Cues still ahead move to the front and due ones to the back, both in their old order. At
    // picture PTS 1000, pending 900, 2000, 1000 keeps 2000 and releases 900 and 1000.
    auto keep = std::stable_partition(pending.begin(), pending.end(), [&](const QueuedCue& c) { return c.pts > f.pts; });
    for (auto it = keep; it != pending.end(); ++it) due_cues.push_back(std::move(it->cue));
    pending.erase(keep, pending.end());
    if (!due_cues.empty()) {
      if (scte.emit_to_ndi) {
        for (const scte::Cue& c : due_cues) {
          // A cue without SCTE-104 bytes sends no metadata, but it stays in due_cues for the log
          // line and the taps.
          if (c.scte104.empty()) continue;
          if (auto st = a.sender->send_metadata(c.to_vanc_xml(), tc); !st)
            a.stats->log("SCTE: NDI metadata send failed: " + st.error().full());
          else
            ++emitted;
        }
      }
      std::lock_guard lock(a.stats->mutex);
      a.stats->stats.scte_emitted = emitted;
      a.stats->stats.log("SCTE-35 → NDI: " + due_cues.back().describe());
    }

    if (a.taps->size() != 0) {
      const std::int64_t ts = system_time_100ns();
      // The picture has gone out and into the preview: the taps take its bytes.
      ndi::VideoFrame copy;
      // pic refers to f.frame, so its data must not be read after this move; its size and
      // interlaced flag stay valid for the status below.
      copy.data = std::move(f.frame.data);
      copy.seq = frames_out;
      copy.width = pic.width;
      copy.height = pic.height;
      copy.timestamp = ts;
      copy.capture_ns = 0;
      // Without use_pts, tc is only the synthesize marker, so the tap's copy carries the system
      // time instead.
      copy.timecode = a.use_pts ? tc : ts;
      copy.frame_rate_n = static_cast<std::int32_t>(f.fps_num);
      copy.frame_rate_d = static_cast<std::int32_t>(f.fps_den);
      copy.fourcc = kFourccDec;
      copy.interlaced = pic.interlaced;
      copy.cues = std::move(due_cues);
      a.taps->offer_video(std::move(copy));
    }

    // Read again after the send, so that the published PTS is paired with the time the picture had
    // gone out.
    now = Clock::now();
    {
      std::lock_guard lock(a.timeline->mutex);
      a.timeline->timeline.video_pts = f.pts;
      a.timeline->timeline.video_at = now;
    }
    ++frames_out;
    ++since;
    if (now - last_write >= 1s) {
      const double secs = std::chrono::duration<double>(now - last_write).count();
      std::lock_guard lock(a.stats->mutex);
      DecStats& s = a.stats->stats;
      s.width = pic.width;
      s.height = pic.height;
      s.scan = pic.interlaced ? "interlaced" : "progressive";
      s.fps_out = static_cast<double>(since) / secs;
      s.frames_out = frames_out;
      s.frames_late = late_count;
      s.video_buffer_ms = buffer_avg;
      last_write = now;
      since = 0;
    }
  }
}

// Follows the same due times as the video thread but never re-anchors the timeline itself.
void audio_out_thread(OutArgs a, chan::Receiver<ABlock> blocks) {
  (void)prio::raise_thread_realtime();
  auto last_block = Clock::now();
  while (!a.stop->load()) {
    auto item = blocks.recv_for(100ms);
    if (!item) {
      if (blocks.disconnected()) return;
      // After a second without a block the meter is cleared, so it does not go on showing the last
      // level.
      if (Clock::now() - last_block > 1s) {
        std::lock_guard lock(a.stats->mutex);
        a.stats->stats.meter = preview::Meter{};
      }
      continue;
    }
    ABlock& blk = *item;
    Clock::time_point due;
    {
      std::lock_guard lock(a.timeline->mutex);
      due = a.timeline->timeline.due(blk.pts, a.delay, Clock::now(), blk.stream_at);
    }
    const auto now = Clock::now();
    // Only a block due within the delay plus kJump is waited for; a late one, or one further
    // ahead, is sent at once.
    if (due > now && due - now < a.delay + kJump && !stop::sleep_until(due, *a.stop)) return;

    const std::int64_t tc = timecode_for(a, blk.pts);
    if (auto st = a.sender->send_audio(static_cast<std::int32_t>(blk.rate), blk.channels, blk.samples, tc); !st)
      a.stats->log("NDI audio: " + st.error().full());
    // Measured before the taps can move the samples away.
    const preview::Meter meter = preview::meter_i16(blk.samples, blk.channels);
    if (a.taps->size() != 0) {
      ndi::AudioFrame copy;
      copy.samples = std::move(blk.samples);
      copy.channels = blk.channels;
      copy.sample_rate = static_cast<std::int32_t>(blk.rate);
      copy.timestamp = system_time_100ns();
      copy.capture_ns = 0;
      a.taps->offer_audio(std::move(copy));
    }
    const auto sent = Clock::now();
    last_block = sent;
    {
      std::lock_guard lock(a.stats->mutex);
      DecStats& s = a.stats->stats;
      s.meter = meter;
      for (double p : meter.peak_dbfs)
        if (!std::isnan(p)) s.audio_peak_hold = std::max(s.audio_peak_hold, p);
    }
    // The status lock has been released by now. Holding it here would reverse the order used in
    // reanchor, and the two threads could deadlock.
    std::lock_guard lock(a.timeline->mutex);
    a.timeline->timeline.audio_pts = blk.pts;
    a.timeline->timeline.audio_at = sent;
  }
}

}  // namespace quorvel::decoder
