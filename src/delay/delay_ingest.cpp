// The ingest thread "dingest": the input's pictures, sound and side data
// into slots of the delay buffer, under the memory cap.
//
// It holds at most one lock at a time: on a picture the buffer, then the
// status record; on audio the status record, then the buffer.
#include <algorithm>
#include <utility>

#include "delay/delay.hpp"
#include "delay/splice.hpp"

namespace quorvel::delay {
namespace {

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
    {
      std::lock_guard lock(fifo_->mutex);
      Fifo& f = fifo_->fifo;
      const std::uint64_t size = frame.data.size();
      while (!f.slots.empty() && f.bytes + size > cap_bytes_) {
        Slot oldest = std::move(f.slots.front());
        f.slots.pop_front();
        const std::uint64_t held = slot_bytes(oldest);
        f.bytes = f.bytes > held ? f.bytes - held : 0;
        ++f.dropped;
        carry_forward(f, std::move(oldest.payloads));
      }
      Slot slot;
      slot.audio = std::exchange(f.pending_audio, {});
      slot.payloads = std::exchange(f.pending_payloads, {});
      slot.payloads.reserve(slot.payloads.size() + frame.cues.size());
      for (scte::Cue& cue : frame.cues) slot.payloads.push_back(Payload{Payload::Cue{std::move(cue)}});
      frame.cues.clear();
      slot.video = std::move(frame);
      slot.arrived = now;
      f.bytes += slot_bytes(slot);
      ++f.frames_in;
      f.slots.push_back(std::move(slot));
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
    f.sample_rate = block.sample_rate;
    f.channels = block.channels;
    std::vector<std::int16_t>& into = f.slots.empty() ? f.pending_audio : f.slots.back().audio;
    into.insert(into.end(), block.samples.begin(), block.samples.end());
    if (!f.slots.empty()) f.bytes += 2 * block.samples.size();
  }

  void payload(Payload p) {
    std::lock_guard lock(fifo_->mutex);
    Fifo& f = fifo_->fifo;
    (f.slots.empty() ? f.pending_payloads : f.slots.back().payloads).push_back(std::move(p));
  }

 private:
  std::shared_ptr<SharedDelayStats> stats_;
  std::shared_ptr<SharedFifo> fifo_;
  std::shared_ptr<preview::Preview> preview_;
  const std::uint64_t cap_bytes_;
  Clock::time_point last_update_ = Clock::now();
  std::uint64_t frames_since_ = 0;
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
