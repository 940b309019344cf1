#include "components/alarm_detect.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "delay/delay_stats.hpp"

namespace quorvel::alarms {

namespace {

constexpr std::uint32_t kIdleTicks = 3;  // unchanged ticks that make a counter idle
constexpr std::array kBlocks = {kEncoder, kDecoder, kDelay};

// One idle test of a counter: true once it stood still for kIdleTicks ticks.
bool idle(std::uint64_t count, std::uint64_t& stored, std::uint32_t& ticks) {
  if (count == stored) {
    if (ticks != std::numeric_limits<std::uint32_t>::max()) ++ticks;
    return ticks >= kIdleTicks;
  }
  stored = count;
  ticks = 0;
  return false;
}

std::string srt_down_message(const config::SrtConfig& srt, const std::string& error, double hold_s) {
  std::string out = fmt::format("SRT {} {}:{} not connected for {:.0f} s", srt.mode,
                                srt.mode == "caller" ? srt.host : std::string("*"), srt.port, hold_s);
  if (!error.empty()) out += " — " + error;
  return out;
}

std::string lost_message(const std::string& source, double hold_s) {
  return fmt::format("no video from \"{}\" for {:.0f} s", source, hold_s);
}

// Reads a record's peak hold and resets it, under the record's lock.
template <class Cell, class Read>
auto take(Cell& cell, Read read) {
  std::lock_guard lock(cell.mutex);
  return read(cell.stats);
}

}  // namespace

ChannelSample sample(controller::Channel& channel) {
  ChannelSample out;
  out.id = channel.id;
  if (channel.encoder_running()) {
    EncoderSample s = take(*channel.encoder_stats, [](engine::Stats& r) {
      EncoderSample e;
      e.peak_dbfs = std::exchange(r.audio_peak_hold, kPeakReset);
      e.ndi_connected = r.ndi_connected;
      e.srt_connected = r.srt.connected;
      e.srt_error = r.srt.last_error;
      e.audio_blocks_in = r.audio_blocks_in;
      return e;
    });
    s.activity = channel.encoder_preview->activity();
    out.encoder = std::move(s);
  }
  if (channel.decoder_running()) {
    DecoderSample s = take(*channel.decoder_stats, [](decoder::DecStats& r) {
      DecoderSample d;
      d.peak_dbfs = std::exchange(r.audio_peak_hold, kPeakReset);
      d.srt_connected = r.srt.connected;
      d.srt_error = r.srt.last_error;
      d.frames_out = r.frames_out;
      d.audio_frames = r.audio_frames;
      d.audio_pid = r.ts.audio_pid;
      return d;
    });
    s.activity = channel.decoder_preview->activity();
    out.decoder = std::move(s);
  }
  if (channel.delay_running()) {
    DelaySample s = take(*channel.delay_stats, [](delay::DelayStats& r) {
      DelaySample d;
      d.peak_dbfs = std::exchange(r.audio_peak_hold_in, kPeakReset);
      d.source_connected = r.source_connected;
      d.state = r.state;
      d.depth_target_s = r.depth_target_s;
      d.depth_s = r.depth_s;
      d.audio_blocks_in = r.audio_blocks_in;
      return d;
    });
    s.activity = channel.delay_pre_preview->activity();
    out.delay = std::move(s);
  }
  return out;
}

void Eval::cond(Kind kind, bool bad, double hold_s, double restore_s, const std::function<std::string()>& message) {
  Detector& d = detectors[{std::string(block), channel, kind}];
  if (bad) {
    d.good_since.reset();
    if (!d.bad_since) d.bad_since = now;
    if (now - *d.bad_since >= hold_s && !d.raised) {
      d.raised = true;
      center.raise(block, channel, kind, message());
    }
  } else {
    d.bad_since.reset();
    if (!d.good_since) d.good_since = now;
    if (now - *d.good_since >= restore_s && d.raised) {
      d.raised = false;
      center.clear(block, channel, kind);
    }
  }
}

void Eval::cond(Kind kind, double restore_s) { cond(kind, false, 0.0, restore_s, {}); }

void Eval::audio(bool enabled, bool no_audio, double peak_dbfs) {
  if (!enabled) {
    cond(Kind::audio_silence, settings.audio_restore_s);
    return;
  }
  const auto it = detectors.find({std::string(block), channel, Kind::audio_silence});
  const double hysteresis = it != detectors.end() && it->second.raised ? settings.audio_hysteresis_db : 0.0;
  const bool quiet = peak_dbfs < settings.audio_silence_dbfs + hysteresis;  // NaN is not below
  cond(Kind::audio_silence, no_audio || quiet, settings.audio_silence_s, settings.audio_restore_s, [&] {
    if (no_audio) return fmt::format("no audio arriving with the video for {:.0f} s", settings.audio_silence_s);
    return fmt::format("peak {:.1f} dBFS below {:.0f} dBFS for {:.0f} s", peak_dbfs, settings.audio_silence_dbfs,
                       settings.audio_silence_s);
  });
}

void Eval::video(bool enabled, const preview::Preview::Activity& activity, std::uint64_t& previous_seq) {
  const std::uint64_t previous = std::exchange(previous_seq, activity.samples);
  if (!enabled) {
    cond(Kind::video_black, settings.video_restore_s);
    cond(Kind::video_frozen, settings.video_restore_s);
    return;
  }
  // No new picture since the last look (the first picture is always new):
  // both detectors keep their state.
  if (activity.samples == previous) return;
  cond(Kind::video_black, activity.mean_luma < settings.video_black_luma, settings.video_silence_s,
       settings.video_restore_s, [&] {
         return fmt::format("mean luma {:.1f} below {:.0f} for {:.0f} s", activity.mean_luma,
                            settings.video_black_luma, settings.video_silence_s);
       });
  cond(Kind::video_frozen, activity.motion < settings.video_frozen_motion, settings.video_silence_s,
       settings.video_restore_s, [&] {
         return fmt::format("picture unchanged (motion {:.2f} < {:.2f}) for {:.0f} s", activity.motion,
                            settings.video_frozen_motion, settings.video_silence_s);
       });
}

void Detection::clean_up(AlarmCenter& center, std::string_view block, std::uint32_t channel) {
  for (std::size_t k = 0; k < kKindCount; ++k) {
    detectors_.erase({std::string(block), channel, static_cast<Kind>(k)});
  }
  center.clear_block(block, channel);
}

void Detection::encoder(Eval& e, const config::ChannelConfig& cfg, Prev& prev,
                        const std::optional<EncoderSample>& s) {
  if (!s) {
    clean_up(e.center, kEncoder, e.channel);
    prev.encoder_audio_idle_ticks = 0;
    return;
  }
  const auto& a = e.settings;
  const bool no_audio = idle(s->audio_blocks_in, prev.encoder_audio_blocks, prev.encoder_audio_idle_ticks);
  e.cond(Kind::source_lost, !s->ndi_connected, a.source_lost_s, a.restore_s,
         [&] { return lost_message(cfg.ndi.source, a.source_lost_s); });
  e.cond(Kind::srt_down, !s->srt_connected, a.srt_down_s, a.restore_s,
         [&] { return srt_down_message(cfg.srt, s->srt_error, a.srt_down_s); });
  e.audio(s->ndi_connected && cfg.audio.enabled, no_audio, s->peak_dbfs);
  e.video(s->ndi_connected, s->activity, prev.encoder_preview_seq);
}

void Detection::decoder(Eval& e, const config::ChannelConfig& cfg, Prev& prev,
                        const std::optional<DecoderSample>& s) {
  if (!s) {
    clean_up(e.center, kDecoder, e.channel);
    prev.decoder_video_idle_ticks = 0;
    prev.decoder_audio_idle_ticks = 0;
    return;
  }
  const auto& a = e.settings;
  const bool stalled = idle(s->frames_out, prev.decoder_frames_out, prev.decoder_video_idle_ticks);
  const bool no_audio = idle(s->audio_frames, prev.decoder_audio_frames, prev.decoder_audio_idle_ticks);
  e.cond(Kind::srt_down, !s->srt_connected, a.srt_down_s, a.restore_s,
         [&] { return srt_down_message(cfg.decoder.srt, s->srt_error, a.srt_down_s); });
  bool audio = false;
  bool video = false;
  if (s->srt_connected) {
    e.cond(Kind::decoder_stall, stalled, a.decoder_stall_s, a.restore_s, [&] {
      return fmt::format("SRT connected but no decoded picture for {:.0f} s", a.decoder_stall_s);
    });
    audio = !stalled && s->audio_pid != 0 && cfg.decoder.audio;
    video = !stalled;
  } else {
    e.cond(Kind::decoder_stall, a.restore_s);
  }
  e.audio(audio, no_audio, s->peak_dbfs);
  e.video(video, s->activity, prev.decoder_preview_seq);
}

void Detection::delay(Eval& e, const config::ChannelConfig& cfg, Prev& prev, const std::optional<DelaySample>& s) {
  if (!s) {
    clean_up(e.center, kDelay, e.channel);
    prev.delay_audio_idle_ticks = 0;
    return;
  }
  const auto& a = e.settings;
  const bool no_audio = idle(s->audio_blocks_in, prev.delay_audio_blocks, prev.delay_audio_idle_ticks);
  e.cond(Kind::source_lost, !s->source_connected, a.source_lost_s, a.restore_s,
         [&] { return lost_message(cfg.delay.source, a.source_lost_s); });
  const bool eroded = s->state == delay::kDelayed && s->depth_s < s->depth_target_s - a.depth_low_margin_s;
  e.cond(Kind::depth_low, eroded, a.depth_low_s, a.restore_s, [&] {
    return fmt::format("depth {:.1f} s below the {:.1f} s target by more than {:.1f} s for {:.0f} s", s->depth_s,
                       s->depth_target_s, a.depth_low_margin_s, a.depth_low_s);
  });
  e.audio(s->source_connected, no_audio, s->peak_dbfs);
  e.video(s->source_connected, s->activity, prev.delay_preview_seq);
}

void Detection::tick(AlarmCenter& center, const config::Config& config, const std::vector<ChannelSample>& channels,
                     double now) {
  center.set_history_limit(std::max<std::uint32_t>(config.alarms.history, 1));

  // Forget the channels that left the list.
  for (auto it = previous_.begin(); it != previous_.end();) {
    const std::uint32_t id = it->first;
    const bool listed = std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.id == id; });
    if (listed) {
      ++it;
      continue;
    }
    for (auto block : kBlocks) clean_up(center, block, id);
    it = previous_.erase(it);
  }

  if (!config.alarms.enabled) {
    for (const auto& c : channels) {
      for (auto block : kBlocks) clean_up(center, block, c.id);
    }
    return;
  }
  for (const auto& c : channels) {
    const auto cfg = config.channel(c.id);
    if (!cfg) continue;  // not in this copy yet: left as it is
    Prev& prev = previous_[c.id];
    Eval e{center, detectors_, config.alarms, kEncoder, now, c.id};
    encoder(e, **cfg, prev, c.encoder);
    e.block = kDecoder;
    decoder(e, **cfg, prev, c.decoder);
    e.block = kDelay;
    delay(e, **cfg, prev, c.delay);
  }
}

void Detection::tick(controller::Controller& controller, double now) {
  const config::Config config = controller.config();
  std::vector<ChannelSample> samples;
  for (const auto& channel : controller.channels()) samples.push_back(sample(*channel));
  tick(controller.alarm_centre(), config, samples, now);
}

void detect_loop(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTick = std::chrono::seconds(1);
  const Clock::time_point started = Clock::now();
  Clock::time_point deadline = started + kTick;
  Detection detection;
  while (!stop.load()) {
    if (Clock::now() < deadline) {
      if (!stop::sleep_until(deadline, stop)) return;
    } else {
      deadline = Clock::now();  // late: no catching up
    }
    deadline += kTick;
    detection.tick(*controller, std::chrono::duration<double>(Clock::now() - started).count());
  }
}

}  // namespace quorvel::alarms
