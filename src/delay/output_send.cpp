// The output's sending: each composed frame to the NDI output, the "delay"
// preview and the encoder taps, with its timecode, its released side data
// and the sound meters; the real sink behind them.
#include <algorithm>
#include <limits>
#include <utility>

#include "delay/output.hpp"
#include "delay/output_parts.hpp"

namespace quorvel::delay {
namespace {

constexpr std::int64_t kSynthesize = std::numeric_limits<std::int64_t>::max();

class NdiSink final : public OutputSink {
 public:
  NdiSink(std::shared_ptr<ndi::NdiSender> sender, std::shared_ptr<preview::Preview> preview,
          std::shared_ptr<Taps> taps)
      : sender_(std::move(sender)), preview_(std::move(preview)), taps_(std::move(taps)) {}

  // Send failures of the runtime are not the output's to handle: the next
  // frame goes out normally.
  void video(const ndi::VideoFrame& f, std::int64_t timecode) override {
    if (sender_)
      (void)sender_->send_video_i420(f.width, f.height, f.frame_rate_n, std::max(f.frame_rate_d, 1), f.data,
                                     f.interlaced, timecode);
  }
  void audio(std::int32_t rate, std::uint32_t channels, std::span<const std::int16_t> samples,
             std::int64_t timecode) override {
    if (sender_) (void)sender_->send_audio(rate, channels, samples, timecode);
  }
  result::Status metadata(std::string_view text, std::int64_t timecode) override {
    if (!sender_) return result::ok();
    return sender_->send_metadata(text, timecode);
  }
  void preview(const ndi::VideoFrame& f) override {
    if (preview_) preview_->push_i420(f.width, f.height, f.data);
  }
  bool tapped() const override { return taps_ && taps_->size() > 0; }
  void tap(ndi::VideoFrame frame, std::optional<ndi::AudioFrame> audio) override {
    if (!taps_) return;
    taps_->offer_video(std::move(frame));
    if (audio) taps_->offer_audio(std::move(*audio));
  }

 private:
  std::shared_ptr<ndi::NdiSender> sender_;
  std::shared_ptr<preview::Preview> preview_;
  std::shared_ptr<Taps> taps_;
};

}  // namespace

std::shared_ptr<OutputSink> ndi_sink(std::shared_ptr<ndi::NdiSender> sender, std::shared_ptr<preview::Preview> preview,
                                     std::shared_ptr<Taps> taps) {
  return std::make_shared<NdiSink>(std::move(sender), std::move(preview), std::move(taps));
}

void Output::send(Composed& out, Aired side) {
  ndi::VideoFrame& v = out.frame.video;
  std::vector<std::int16_t>& audio = out.frame.audio;
  // Each frame airs one frame of sound, so that a slot whose sound was cut
  // or moved leaves the sound after it at its own time.
  frame_sound(audio, frames_out_ + 1);
  const std::uint32_t channels = static_cast<std::uint32_t>(std::max<std::uint64_t>(channels_, 1));
  const bool has_audio = !audio.empty() && sample_rate_ >= 1;

  if (has_audio) loudness_.push_i16(audio, channels, sample_rate_);
  std::int64_t timecode = kSynthesize;
  if (!synthesize_) {
    if (out.stamped && v.timecode >= 1 && v.timecode <= kSynthesize - 1)
      timecode = v.timecode;
    else if (last_timecode_valid_)
      timecode = last_timecode_ + frame_100ns_;
  }
  last_timecode_valid_ = timecode != kSynthesize;
  if (last_timecode_valid_) last_timecode_ = timecode;

  if (v.data.size() >= std::size_t{v.width} * v.height * 3 / 2) in_.sink->video(v, timecode < 1 ? kSynthesize : timecode);
  in_.sink->preview(v);
  if (has_audio) {
    in_.sink->audio(sample_rate_, channels, audio, timecode);
    meter_ = preview::meter_i16(audio, channels);
  } else {
    meter_ = preview::Meter{};
  }

  // The released side data: cues on the picture towards the taps and as
  // VANC metadata, metadata texts, data messages to the hub.
  release_.emit(
      std::move(side), v.cues, [&](std::string_view text) { return in_.sink->metadata(text, timecode); },
      in_.hub.get());
  log_all(release_.take_logs());

  // The output counter numbers the frames for the taps, whether or not one
  // exists. An encoder times its sound by the stamps it gets and its
  // pictures by their count, so the tap stamps both halves of a frame with
  // its air time, counted in frames: programme, fill and every blend of them
  // are on one clock, and a frame without sound brings its share of silence.
  ++frames_out_;
  if (in_.sink->tapped()) {
    // The encoder's own copy: the aired picture stays here for repeats and
    // the freeze fill. It is made in the delay's pool, and the encoder
    // hands it back there once coded.
    ndi::VideoFrame copy = copy_picture(v, *buffers_);
    copy.seq = frames_out_;
    copy.timestamp = air_stamp(frames_out_);
    if (timecode != kSynthesize) copy.timecode = timecode;
    std::optional<ndi::AudioFrame> block;
    if (sample_rate_ >= 1) {
      block = ndi::AudioFrame{has_audio ? audio : std::vector<std::int16_t>(samples_of_frame(frames_out_) * channels, 0),
                              channels, copy.timestamp, 0, sample_rate_};
    }
    in_.sink->tap(std::move(copy), std::move(block));
  }
  ++sent_this_second_;
}

std::int64_t Output::air_stamp(std::uint64_t n) const {
  if (rate_n_ < 1) return air_origin_ + static_cast<std::int64_t>(n) * frame_100ns_;
  const auto elapsed = static_cast<unsigned __int128>(n) * static_cast<unsigned>(rate_d_) * 10'000'000u /
                       static_cast<unsigned>(rate_n_);
  return air_origin_ + static_cast<std::int64_t>(elapsed);
}

}  // namespace quorvel::delay
