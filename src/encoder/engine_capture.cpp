// The capture thread "ndi": test pattern, NDI receiver or delay tap.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/prio.hpp"
#include "encoder/engine.hpp"
#include "media/scte.hpp"
#include "media/source_clock.hpp"
#include "ndi/testsrc.hpp"

namespace quorvel::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

double to_db(double linear) { return linear > 0.0 ? std::max(-100.0, 20.0 * std::log10(linear)) : -100.0; }

void note_audio(Stats& s, const ndi::AudioFrame& block, const preview::Meter& meter) {
  s.audio_rate = block.sample_rate;
  s.audio_channels = block.channels;
  s.meter = meter;
  s.audio_peak_hold = std::max({s.audio_peak_hold, meter.peak_dbfs[0], meter.peak_dbfs[1]});
}

// What a capture loop counts of its source's pictures and sound, written
// into the status record once a second.
class SourceCounts {
 public:
  std::uint64_t taken() const { return taken_; }
  std::uint64_t blocks = 0;  // audio blocks taken

  // The sequence number of the next picture: the pictures taken before it
  // and those its source sent that never reached this loop.
  std::uint64_t next_seq() const { return taken_ + missed_; }
  void missed(std::uint64_t pictures) { missed_ += pictures; }

  // One picture of that `shape` taken; `queued` false when the video
  // queue was full. Once a second the record gets the source's figures,
  // then `more(record)` adds the loop's own, under the record's lock.
  template <class More>
  void picture(const Shared& shared, const ndi::VideoFrame& shape, bool queued, More&& more) {
    ++taken_;
    ++window_frames_;
    if (!queued) ++dropped_;
    const auto now = SteadyClock::now();
    if (now - window_start_ < std::chrono::seconds(1)) return;
    const double secs = std::chrono::duration<double>(now - window_start_).count();
    std::lock_guard lock(shared.stats->mutex);
    Stats& s = shared.stats->stats;
    s.ndi_connected = true;
    s.width = shape.width;
    s.height = shape.height;
    s.fps_n = shape.frame_rate_n;
    s.fps_d = shape.frame_rate_d;
    s.fps_in = static_cast<double>(window_frames_) / secs;
    s.frames_in = taken_;
    s.video_dropped = dropped_;
    s.audio_blocks_in = blocks;
    more(s);
    window_start_ = now;
    window_frames_ = 0;
  }

 private:
  std::uint64_t taken_ = 0, dropped_ = 0, window_frames_ = 0, missed_ = 0;
  SteadyClock::time_point window_start_ = SteadyClock::now();
};

// A picture's shape without its bytes, kept while the picture itself moves on.
ndi::VideoFrame shape_of(const ndi::VideoFrame& f) {
  ndi::VideoFrame shape;
  shape.width = f.width;
  shape.height = f.height;
  shape.frame_rate_n = f.frame_rate_n;
  shape.frame_rate_d = f.frame_rate_d;
  shape.interlaced = f.interlaced;
  shape.fourcc = f.fourcc;
  return shape;
}

void run_test(const Shared& shared, const testsrc::Spec& spec, chan::Sender<ndi::VideoFrame>& video,
              chan::Sender<ndi::AudioFrame>& audio, preview::Preview* preview) {
  testsrc::Outputs out;
  out.video = [&](ndi::VideoFrame&& f) { return offer_picture(video, f); };
  out.buffers = shared.pictures;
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
    s.audio_peak_hold = std::max({s.audio_peak_hold, f.meter.peak_dbfs[0], f.meter.peak_dbfs[1]});
  };
  testsrc::run(spec, *shared.stop, out, preview);
}

void run_tap(const Shared& shared, delay::Feed& tap, chan::Sender<ndi::VideoFrame>& video,
             chan::Sender<ndi::AudioFrame>& audio, preview::Preview* preview) {
  SourceCounts counts;
  std::optional<std::uint64_t> first;  // the delay's number of the first picture taken
  chan::Any any(tap.video, tap.audio);
  while (!shared.stop->load()) {
    if (!any.wait_for(std::chrono::milliseconds(100))) continue;
    if (tap.video.disconnected() || tap.audio.disconnected()) return;
    if (auto frame = tap.video.try_recv()) {
      frame->capture_ns = shared.clock->now_ns();
      // The delay numbers the frames it airs. Those its tap lost while this
      // loop was behind keep their place, as their sound, stamped by the
      // delay, keeps its own.
      if (!first) first = frame->seq;
      const std::uint64_t place = frame->seq > *first ? frame->seq - *first : 0;
      if (place > counts.next_seq()) counts.missed(place - counts.next_seq());
      frame->seq = counts.next_seq();
      if (preview) preview->push_i420(frame->width, frame->height, frame->data);
      const ndi::VideoFrame shape = shape_of(*frame);
      const bool queued = offer_picture(video, *frame);
      if (!queued && shared.pictures) shared.pictures->give(std::move(frame->data));
      counts.picture(shared, shape, queued, [&](Stats& s) {
        s.source_format = "DELAY";
        s.source_scan = shape.interlaced ? "interlaced" : "progressive";
      });
    }
    if (auto block = tap.audio.try_recv()) {
      block->capture_ns = shared.clock->now_ns();
      const auto meter = preview::meter_i16(block->samples, block->channels);
      const ndi::AudioFrame head{{}, block->channels, block->timestamp, block->capture_ns, block->sample_rate};
      (void)audio.try_send(std::move(*block));
      ++counts.blocks;
      std::lock_guard lock(shared.stats->mutex);
      note_audio(shared.stats->stats, head, meter);
      shared.stats->stats.audio_peak_dbfs = meter.peak_dbfs;
    }
  }
}

// A cue from NDI metadata text, when it carries SCTE-104.
void gather_cue(const std::string& text, std::uint64_t& cue_seq, std::vector<scte::Cue>& waiting) {
  auto bytes = scte::read_vanc_user_data(text);
  if (!bytes) return;
  waiting.push_back(scte::Cue::from_104(scte::Source::ndi, std::move(*bytes), cue_seq));
  ++cue_seq;
}

void run_ndi(const Shared& shared, ndi::Receiver& receiver, chan::Sender<ndi::VideoFrame>& video,
             chan::Sender<ndi::AudioFrame>& audio, preview::Preview* preview) {
  const auto& scte = shared.settings.scte;
  const bool want_cues = scte.enabled && scte.accept_from_ndi && scte.emit_to_srt;
  SourceCounts counts;
  source_clock::PictureClock pictures;
  std::uint64_t blocks_dropped = 0, cue_seq = 0;
  std::array<double, 2> window_peak{0.0, 0.0};
  auto last_video = SteadyClock::now();
  bool first_audio = true;
  std::vector<scte::Cue> waiting;
  while (!shared.stop->load()) {
    auto captured = receiver.capture(100);
    if (!captured) {
      shared.stats->log(fmt::format("NDI capture: {}", captured.error().full()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (std::holds_alternative<ndi::ErrorFrame>(*captured)) {
      shared.stats->log("NDI: receiver error");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else if (auto* frame = std::get_if<ndi::VideoFrame>(&*captured)) {
      frame->capture_ns = shared.clock->now_ns();
      if (want_cues) {
        if (receiver.frame_metadata) gather_cue(*receiver.frame_metadata, cue_seq, waiting);
        for (auto& cue : waiting) frame->cues.push_back(std::move(cue));
        waiting.clear();
      }
      last_video = SteadyClock::now();
      // Pictures take their places on the source's clock, as its sound
      // does: one it left out, or the runtime lost while this loop was
      // behind, leaves its place free instead of shifting every later
      // picture ahead of the sound; one that comes to a place already taken
      // (after a late one, the pictures its source sent to catch up) is
      // dropped, its cues riding on the next.
      const source_clock::PictureClock::Place place =
          pictures.place(frame->timestamp, frame->frame_rate_n, frame->frame_rate_d);
      if (place.early) {
        for (auto& cue : frame->cues) waiting.push_back(std::move(cue));
        if (shared.pictures) shared.pictures->give(std::move(frame->data));
        continue;
      }
      if (preview) preview->push_i420(frame->width, frame->height, frame->data);
      frame->seq = place.seq;
      if (frame->timestamp >= 0) frame->timestamp = place.time;
      const ndi::VideoFrame shape = shape_of(*frame);
      const bool queued = offer_picture(video, *frame);
      if (!queued && shared.pictures) shared.pictures->give(std::move(frame->data));
      counts.picture(shared, shape, queued, [&](Stats& s) {
        s.source_format = ndi::fourcc_str(shape.fourcc);
        s.source_scan = shape.interlaced ? "interlaced (encoded as progressive)" : "progressive";
        s.audio_dropped = blocks_dropped;
        s.audio_peak_dbfs = {to_db(window_peak[0]), to_db(window_peak[1])};
        window_peak = {0.0, 0.0};
      });
    } else if (auto* block = std::get_if<ndi::AudioFrame>(&*captured)) {
      block->capture_ns = shared.clock->now_ns();
      if (first_audio) {
        first_audio = false;
        const std::size_t per = block->channels != 0 ? block->samples.size() / block->channels : 0;
        shared.stats->log(fmt::format("audio: first block {} ch @ {} Hz, {} samples, ts {}", block->channels,
                                      block->sample_rate, per == 0 ? 1 : per, block->timestamp));
      }
      const auto meter = preview::meter_i16(block->samples, block->channels);
      const ndi::AudioFrame head{{}, block->channels, block->timestamp, block->capture_ns, block->sample_rate};
      if (!audio.try_send(std::move(*block))) ++blocks_dropped;
      {
        std::lock_guard lock(shared.stats->mutex);
        note_audio(shared.stats->stats, head, meter);
      }
      ++counts.blocks;
      for (int c = 0; c < 2; ++c) window_peak[c] = std::max(window_peak[c], std::pow(10.0, meter.peak_dbfs[c] / 20.0));
    } else if (auto* meta = std::get_if<ndi::Metadata>(&*captured)) {
      if (want_cues) gather_cue(meta->text, cue_seq, waiting);
    } else {
      if (auto note = std::exchange(receiver.rejected_audio, std::nullopt)) {
        std::lock_guard lock(shared.stats->mutex);
        auto& lines = shared.stats->stats.log_lines;
        const bool seen = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("audio frame rejected") != std::string::npos;
        });
        if (!seen) shared.stats->stats.log(*note);
      }
      if (SteadyClock::now() - last_video > std::chrono::seconds(3)) {
        std::lock_guard lock(shared.stats->mutex);
        Stats& s = shared.stats->stats;
        if (s.ndi_connected) s.log("NDI: no video for 3 s");
        s.ndi_connected = false;
        s.fps_in = 0.0;
      }
    }
  }
}

}  // namespace

void capture_thread(const Shared& shared, chan::Sender<ndi::VideoFrame> video, chan::Sender<ndi::AudioFrame> audio,
                    std::optional<delay::Feed> tap, std::shared_ptr<preview::Preview> preview, std::optional<ndi::Ndi> ndi) {
  // Ahead of ordinary processes, so that other work on the box does not take
  // the time the channel needs to keep up; below the pacing threads.
  (void)prio::raise_thread_nice();
  if (tap) {
    run_tap(shared, *tap, video, audio, preview.get());
    return;
  }
  if (auto spec = testsrc::parse(shared.settings.ndi.source)) {
    run_test(shared, *spec, video, audio, preview.get());
    return;
  }
  if (!ndi) {
    shared.stats->log("NDI receiver: NDI runtime not loaded");
    return;
  }
  auto receiver = ndi->receiver(shared.settings.ndi.source, shared.settings.ndi.receiver_name);
  if (!receiver) {
    shared.stats->log(fmt::format("NDI receiver: {}", receiver.error().full()));
    return;
  }
  receiver->use_buffers(shared.pictures);
  run_ndi(shared, *receiver, video, audio, preview.get());
}

}  // namespace quorvel::engine
