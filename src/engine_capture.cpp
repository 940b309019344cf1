// The capture thread "ndi": test pattern, NDI receiver or delay tap.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine.hpp"
#include "scte.hpp"
#include "testsrc.hpp"

namespace quorvel::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamped at -100 dB, which also stands for zero and negative input, where the logarithm has no
// usable value. 0.1 gives -20, 0.5 about -6.
double to_db(double linear) { return linear > 0.0 ? std::max(-100.0, 20.0 * std::log10(linear)) : -100.0; }

// The caller must hold the stats mutex. The hold value can only rise here. audio_peak_dbfs is left
// to the callers, which differ: run_tap sets it with each block, run_ndi once per window.
void note_audio(Stats& s, const ndi::AudioFrame& block, const preview::Meter& meter) {
  s.audio_rate = block.sample_rate;
  s.audio_channels = block.channels;
  s.meter = meter;
  s.audio_peak_hold = std::max({s.audio_peak_hold, meter.peak_dbfs[0], meter.peak_dbfs[1]});
}

// Lends the generator this thread's queues, clock, log and status record as callbacks. They refer
// to this function's arguments, so they may be called only until it returns.
void run_test(const Shared& shared, const testsrc::Spec& spec, chan::Sender<ndi::VideoFrame>& video,
              chan::Sender<ndi::AudioFrame>& audio, preview::Preview* preview) {
  testsrc::Outputs out;
  // The result tells the generator whether the queue took the picture.
  out.video = [&](ndi::VideoFrame&& f) { return video.try_send(std::move(f)); };
  out.audio = [&](ndi::AudioFrame&& a) { return audio.try_send(std::move(a)); };
  out.clock_ns = [&] { return shared.clock->now_ns(); };
  out.log = [&](const std::string& line) { shared.stats->log(line); };
  out.figures = [&](const testsrc::Figures& f) {
    std::lock_guard lock(shared.stats->mutex);
    Stats& s = shared.stats->stats;
    s.ndi_connected = f.ndi_connected;
    s.width = f.width;
    s.height = f.height;
    s.fps_n = f.fps_n;
    s.fps_d = static_cast<std::int32_t>(f.fps_d);
    s.source_format = f.source_format;
    s.source_scan = f.source_scan;
    s.fps_in = f.fps_in;
    s.frames_in = f.frames_in;
    s.video_dropped = f.video_dropped;
    s.audio_rate = f.audio_rate;
    s.audio_channels = f.audio_channels;
    s.audio_blocks_in = f.audio_blocks_in;
    s.audio_peak_dbfs = f.audio_peak_dbfs;
    s.meter = f.meter;
    // Merged with the value already held, unlike the other figures, which are overwritten.
    s.audio_peak_hold = std::max({s.audio_peak_hold, f.meter.peak_dbfs[0], f.meter.peak_dbfs[1]});
  };
  testsrc::run(spec, *shared.stop, out, preview);
}

// Passes on pictures and sound coming out of the delay, with a new capture time for both and a new
// sequence number for pictures. Their source timestamps are left alone.
void run_tap(const Shared& shared, Tap& tap, chan::Sender<ndi::VideoFrame>& video,
             chan::Sender<ndi::AudioFrame>& audio, preview::Preview* preview) {
  // taken, dropped and blocks are totals for the whole run; window_frames starts again with each
  // reporting window.
  std::uint64_t taken = 0, dropped = 0, blocks = 0, window_frames = 0;
  auto window_start = SteadyClock::now();
  chan::Any any(tap.video, tap.audio);
  while (!shared.stop->load()) {
    // The timeout makes the loop look at the stop flag at least every 100 ms or so while the tap
    // is silent.
    if (!any.wait_for(std::chrono::milliseconds(100))) continue;
    // Losing either channel ends the loop, even if the other could still deliver.
    if (tap.video.disconnected() || tap.audio.disconnected()) return;
    if (auto frame = tap.video.try_recv()) {
      frame->capture_ns = shared.clock->now_ns();
      // Refused pictures are numbered too, so one dropped at a full queue leaves a gap in the
      // sequence instead of pulling later pictures forward.
      frame->seq = taken;
      if (preview) preview->push_i420(frame->width, frame->height, frame->data);
      // Copied out now because the picture is moved into the queue before the figures are written.
      const std::uint32_t w = frame->width, h = frame->height;
      const std::int32_t fn = frame->frame_rate_n, fd = frame->frame_rate_d;
      const bool interlaced = frame->interlaced;
      if (!video.try_send(std::move(*frame))) ++dropped;
      ++taken;
      ++window_frames;
      const auto now = SteadyClock::now();
      // Tested only when a picture arrives, so the window runs longer than a second at low rates.
      // The true length is divided out: 26 pictures in 1.04 s give 25.0.
      if (now - window_start >= std::chrono::seconds(1)) {
        const double secs = std::chrono::duration<double>(now - window_start).count();
        std::lock_guard lock(shared.stats->mutex);
        Stats& s = shared.stats->stats;
        s.ndi_connected = true;
        s.width = w;
        s.height = h;
        s.fps_n = fn;
        s.fps_d = fd;
        s.source_format = "DELAY";
        s.source_scan = interlaced ? "interlaced" : "progressive";
        s.fps_in = static_cast<double>(window_frames) / secs;
        s.frames_in = taken;
        s.video_dropped = dropped;
        s.audio_blocks_in = blocks;
        window_start = now;
        window_frames = 0;
      }
    }
    if (auto block = tap.audio.try_recv()) {
      block->capture_ns = shared.clock->now_ns();
      const auto meter = preview::meter_i16(block->samples, block->channels);
      // The block's description without its samples, since the block itself is moved away before
      // note_audio needs it.
      const ndi::AudioFrame head{{}, block->channels, block->timestamp, block->capture_ns, block->sample_rate};
      (void)audio.try_send(std::move(*block));
      ++blocks;
      std::lock_guard lock(shared.stats->mutex);
      note_audio(shared.stats->stats, head, meter);
      shared.stats->stats.audio_peak_dbfs = meter.peak_dbfs;
    }
  }
}

// A cue from NDI metadata text, when it carries SCTE-104.
void gather_cue(const std::string& text, std::uint64_t& cue_seq, std::vector<scte::Cue>& waiting) {
  // Text that yields no bytes is ignored and uses up no sequence number, so the cues kept are
  // numbered without gaps.
  auto bytes = scte::read_vanc_user_data(text);
  if (!bytes) return;
  waiting.push_back(scte::Cue::from_104(scte::Source::ndi, std::move(*bytes), cue_seq));
  ++cue_seq;
}

// Takes one item per turn from the receiver and branches on its kind. Cues found in metadata wait
// in a list until a picture comes to carry them; sound goes straight to its queue.
void run_ndi(const Shared& shared, ndi::Receiver& receiver, chan::Sender<ndi::VideoFrame>& video,
             chan::Sender<ndi::AudioFrame>& audio, preview::Preview* preview) {
  const auto& scte = shared.settings.scte;
  // All three settings must be on; otherwise metadata is not even parsed.
  const bool want_cues = scte.enabled && scte.accept_from_ndi && scte.emit_to_srt;
  std::uint64_t taken = 0, dropped = 0, blocks = 0, blocks_dropped = 0, window_frames = 0, cue_seq = 0;
  // Linear peaks of the first two channels, gathered over a window and turned into dB when it is
  // published.
  std::array<double, 2> window_peak{0.0, 0.0};
  auto window_start = SteadyClock::now();
  // Starting from now gives a source three seconds to deliver its first picture before it counts
  // as silent.
  auto last_video = SteadyClock::now();
  bool first_audio = true;
  std::vector<scte::Cue> waiting;
  while (!shared.stop->load()) {
    auto captured = receiver.capture(100);
    if (!captured) {
      shared.stats->log(fmt::format("NDI capture: {}", captured.error().full()));
      // Keeps a lasting failure from spinning the loop and filling the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (std::holds_alternative<ndi::ErrorFrame>(*captured)) {
      shared.stats->log("NDI: receiver error");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (auto* frame = std::get_if<ndi::VideoFrame>(&*captured)) {
      frame->capture_ns = shared.clock->now_ns();
      if (want_cues) {
        // The picture's own metadata is added behind cues that were already waiting, so they leave
        // in the order of their numbers.
        if (receiver.frame_metadata) gather_cue(*receiver.frame_metadata, cue_seq, waiting);
        for (auto& cue : waiting) frame->cues.push_back(std::move(cue));
        waiting.clear();
      }
      last_video = SteadyClock::now();
      // Has to precede the send, which moves the picture's bytes away.
      if (preview) preview->push_i420(frame->width, frame->height, frame->data);
      const std::uint32_t w = frame->width, h = frame->height;
      const std::int32_t fn = frame->frame_rate_n, fd = frame->frame_rate_d;
      const bool interlaced = frame->interlaced;
      const std::uint32_t fourcc = frame->fourcc;
      frame->seq = taken;
      if (!video.try_send(std::move(*frame))) ++dropped;
      ++taken;
      ++window_frames;
      const auto now = SteadyClock::now();
      if (now - window_start >= std::chrono::seconds(1)) {
        const double secs = std::chrono::duration<double>(now - window_start).count();
        std::lock_guard lock(shared.stats->mutex);
        Stats& s = shared.stats->stats;
        s.ndi_connected = true;
        s.width = w;
        s.height = h;
        s.fps_n = fn;
        s.fps_d = fd;
        s.source_format = ndi::fourcc_str(fourcc);
        s.source_scan = interlaced ? "interlaced (encoded as progressive)" : "progressive";
        s.fps_in = static_cast<double>(window_frames) / secs;
        s.frames_in = taken;
        s.video_dropped = dropped;
        s.audio_blocks_in = blocks;
        s.audio_dropped = blocks_dropped;
        s.audio_peak_dbfs = {to_db(window_peak[0]), to_db(window_peak[1])};
        window_start = now;
        window_frames = 0;
        // Cleared only after publishing, so a peak between two reports is not missed. A window
        // without sound then reads -100 dB.
        window_peak = {0.0, 0.0};
      }
    } else if (auto* block = std::get_if<ndi::AudioFrame>(&*captured)) {
      block->capture_ns = shared.clock->now_ns();
      if (first_audio) {
        first_audio = false;
        // The samples of all channels lie in one buffer: 3200 values on 2 channels are 1600 per
        // channel. Zero channels would otherwise divide by zero.
        const std::size_t per = block->channels != 0 ? block->samples.size() / block->channels : 0;
        shared.stats->log(fmt::format("audio: first block {} ch @ {} Hz, {} samples, ts {}", block->channels,
                                      block->sample_rate, per == 0 ? 1 : per, block->timestamp));
      }
      const auto meter = preview::meter_i16(block->samples, block->channels);
      const ndi::AudioFrame head{{}, block->channels, block->timestamp, block->capture_ns, block->sample_rate};
      // A full queue costs this block but does not stop the loop; the loss shows in the record
      // with the next video report.
      if (!audio.try_send(std::move(*block))) ++blocks_dropped;
      {
        std::lock_guard lock(shared.stats->mutex);
        note_audio(shared.stats->stats, head, meter);
      }
      ++blocks;
      // Back from dBFS to linear, so -20 becomes 0.1, to match the unit window_peak is kept in.
      for (int c = 0; c < 2; ++c) window_peak[c] = std::max(window_peak[c], std::pow(10.0, meter.peak_dbfs[c] / 20.0));
    } else if (auto* meta = std::get_if<ndi::Metadata>(&*captured)) {
      // Metadata arriving between pictures has no picture of its own; its cue rides on the next
      // one.
      if (want_cues) gather_cue(meta->text, cue_seq, waiting);
    } else {
      // Taking the note also clears it, so the same rejection is not looked at again on the next
      // turn.
      if (auto note = std::exchange(receiver.rejected_audio, std::nullopt)) {
        std::lock_guard lock(shared.stats->mutex);
        auto& lines = shared.stats->stats.log_lines;
        // One such line in the log is enough: while it is there, further rejections are swallowed
        // instead of crowding out other lines.
        const bool seen = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("audio frame rejected") != std::string::npos;
        });
        if (!seen) shared.stats->stats.log(*note);
      }
      // Reached only on turns that brought no error, picture, sound or metadata.
      if (SteadyClock::now() - last_video > std::chrono::seconds(3)) {
        std::lock_guard lock(shared.stats->mutex);
        Stats& s = shared.stats->stats;
        // The flag makes this one line per outage: it is cleared below and set again only by a
        // later video report.
        if (s.ndi_connected) s.log("NDI: no video for 3 s");
        s.ndi_connected = false;
        s.fps_in = 0.0;
      }
    }
  }
}

}  // namespace

// Picks one source for the thread's whole life: the delay tap first, then a test pattern, then
// NDI. The channel ends are taken by value, so returning for whatever reason gives them up.
void capture_thread(const Shared& shared, chan::Sender<ndi::VideoFrame> video, chan::Sender<ndi::AudioFrame> audio,
                    std::optional<Tap> tap, std::shared_ptr<preview::Preview> preview, std::optional<ndi::Ndi> ndi) {
  if (tap) {
    run_tap(shared, *tap, video, audio, preview.get());
    return;
  }
  // The source setting doubles as the choice of test pattern; a name that does not parse as one is
  // taken as an NDI source.
  if (auto spec = testsrc::parse(shared.settings.ndi.source)) {
    run_test(shared, *spec, video, audio, preview.get());
    return;
  }
  // Checked only here because the tap and the test pattern run without the NDI runtime.
  if (!ndi) {
    shared.stats->log("NDI receiver: NDI runtime not loaded");
    return;
  }
  auto receiver = ndi->receiver(shared.settings.ndi.source, shared.settings.ndi.receiver_name);
  if (!receiver) {
    shared.stats->log(fmt::format("NDI receiver: {}", receiver.error().full()));
    return;
  }
  run_ndi(shared, *receiver, video, audio, preview.get());
}

}  // namespace quorvel::engine
