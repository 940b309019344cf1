// Alarm detection: the "alarm-detect" thread turns the live status of every
// channel's encoder, decoder and delay into alarms once a second. Each
// condition must stay bad for its hold time before it is raised and good for
// its restore time before it is cleared. The tick itself works on samples
// taken from the channels, so it can be driven with any instants.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "alarms/alarms.hpp"
#include "config/config.hpp"
#include "control/controller.hpp"
#include "media/preview.hpp"

namespace quorvel::alarms {

// The hysteresis state of one detector (block, channel, kind). At most one
// of the two times is set.
struct Detector {
  std::optional<double> bad_since;   // detector-clock start of the bad run
  std::optional<double> good_since;  // detector-clock start of the good run
  bool raised = false;
};

using DetectorKey = std::tuple<std::string, std::uint32_t, Kind>;
using Detectors = std::map<DetectorKey, Detector>;

// The previous sample of one channel.
struct Prev {
  std::uint64_t encoder_audio_blocks = 0;
  std::uint64_t encoder_preview_seq = 0;
  std::uint64_t decoder_frames_out = 0;
  std::uint64_t decoder_audio_frames = 0;
  std::uint64_t decoder_preview_seq = 0;
  std::uint64_t delay_audio_blocks = 0;
  std::uint64_t delay_preview_seq = 0;
  std::uint32_t encoder_audio_idle_ticks = 0;
  std::uint32_t decoder_video_idle_ticks = 0;
  std::uint32_t decoder_audio_idle_ticks = 0;
  std::uint32_t delay_audio_idle_ticks = 0;
};

// The value a block's audio peak hold is set to once read.
inline constexpr double kPeakReset = -100.0;

// What one tick reads of a running block.
struct EncoderSample {
  double peak_dbfs = kPeakReset;  // the peak hold since the last read
  bool ndi_connected = false;
  bool srt_connected = false;
  std::string srt_error;
  std::uint64_t audio_blocks_in = 0;
  preview::Preview::Activity activity;  // `samples` counts preview pictures
};
struct DecoderSample {
  double peak_dbfs = kPeakReset;
  bool srt_connected = false;
  std::string srt_error;
  std::uint64_t frames_out = 0;
  std::uint64_t audio_frames = 0;
  std::uint16_t audio_pid = 0;
  preview::Preview::Activity activity;
};
struct DelaySample {
  double peak_dbfs = kPeakReset;  // the input's peak hold
  bool source_connected = false;
  std::string state;
  double depth_target_s = 0.0;
  double depth_s = 0.0;
  std::uint64_t audio_blocks_in = 0;
  preview::Preview::Activity activity;  // of the delay's input
};

// One channel as a tick sees it; an empty block is not running.
struct ChannelSample {
  std::uint32_t id = 0;
  std::optional<EncoderSample> encoder;
  std::optional<DecoderSample> decoder;
  std::optional<DelaySample> delay;
};

// Reads the channel's running blocks, resetting each peak hold it reads.
ChannelSample sample(controller::Channel& channel);

// One block's evaluation.
struct Eval {
  AlarmCenter& center;
  Detectors& detectors;
  const config::AlarmsConfig& settings;
  std::string_view block;
  double now;
  std::uint32_t channel;

  // One hold/restore step; `message` is called only for a raise.
  void cond(Kind kind, bool bad, double hold_s, double restore_s, const std::function<std::string()>& message);
  // The forced-good step.
  void cond(Kind kind, double restore_s);
  // `audio_silence`.
  void audio(bool enabled, bool no_audio, double peak_dbfs);
  // `video_black` and `video_frozen`; `previous_seq` is the channel's stored
  // picture count, replaced by the activity's.
  void video(bool enabled, const preview::Preview::Activity& activity, std::uint64_t& previous_seq);
};

// The detection state of the thread: the detectors and the previous
// samples, in memory only.
class Detection {
 public:
  // One tick at `now` seconds of the detector clock: the history limit,
  // then every listed channel that `config` has a record of.
  void tick(AlarmCenter& center, const config::Config& config, const std::vector<ChannelSample>& channels,
            double now);
  // The same over the controller's channels as they are now.
  void tick(controller::Controller& controller, double now);

  const Detectors& detectors() const { return detectors_; }
  const std::map<std::uint32_t, Prev>& previous() const { return previous_; }

 private:
  void encoder(Eval& e, const config::ChannelConfig& cfg, Prev& prev, const std::optional<EncoderSample>& s);
  void decoder(Eval& e, const config::ChannelConfig& cfg, Prev& prev, const std::optional<DecoderSample>& s);
  void delay(Eval& e, const config::ChannelConfig& cfg, Prev& prev, const std::optional<DelaySample>& s);
  // Drops the block's detectors and clears its alarms.
  void clean_up(AlarmCenter& center, std::string_view block, std::uint32_t channel);

  Detectors detectors_;
  std::map<std::uint32_t, Prev> previous_;
};

// The body of "alarm-detect": a tick every second until `stop` is raised.
void detect_loop(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop);

}  // namespace quorvel::alarms
