// The decoder's "demux" thread: payloads cut into TS packets, the
// demultiplexer's units decoded, pictures, audio blocks and cues queued.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "decoder/decoder.hpp"
#include "media/adec.hpp"
#include "media/codec.hpp"

namespace quorvel::decoder {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPacket = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr auto kOpenRetry = 1s;  // after a failed video decoder open
constexpr auto kIdleFlush = 500ms;  // without a payload: the sender has paused
constexpr std::uint64_t kAacFrame = 1024;  // sample frames

class DemuxThread {
 public:
  explicit DemuxThread(DemuxArgs args) : a_(std::move(args)) {
    carry_.reserve(kPacket * 8);
    cues_wanted_ = a_.scte.enabled && a_.scte.accept_from_srt;
    last_copy_ = Clock::now();
  }

  void run() {
    while (!a_.stop->load()) {
      auto item = a_.payloads.recv_for(100ms);
      if (!item) {
        if (a_.payloads.disconnected()) return tick(false, true);
        flush_when_idle();
        tick(false);
        continue;
      }
      last_payload_ = Clock::now();
      payload_at_ = item->first;
      idle_flushed_ = false;
      bytes_ += item->second.size();
      carry_.insert(carry_.end(), item->second.begin(), item->second.end());
      cut();
      tick(true);
    }
    tick(false, true);
  }

 private:
  void cut() {
    std::size_t pos = 0;
    while (carry_.size() - pos >= kPacket) {
      const auto it = std::find(carry_.begin() + static_cast<std::ptrdiff_t>(pos), carry_.end(), kSync);
      const std::size_t at = static_cast<std::size_t>(it - carry_.begin());
      if (carry_.size() - at < kPacket) {
        pos = at;
        break;
      }
      std::vector<demux::Es> units = demux_.push(std::span(carry_).subspan(at, kPacket));
      if (demux_.pcr_count() != pcrs_ && demux_.last_pcr()) stream_clock_.pcr(*demux_.last_pcr(), payload_at_);
      pcrs_ = demux_.pcr_count();
      for (demux::Es& unit : units) handle(std::move(unit));
      pos = at + kPacket;
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, carry_.size())));
  }

  // The demultiplexer completes a unit whose PES has no length only when
  // the next one starts, so when the stream stands still (the connection
  // may stay up) the last picture would wait for it to resume, then go out
  // late by the whole pause and upset the output timeline. SRT delivers on
  // the sender's schedule, so this long without a payload means the sender
  // has stopped: what is under way is complete and goes out now.
  void flush_when_idle() {
    if (idle_flushed_ || !last_payload_ || Clock::now() - *last_payload_ < kIdleFlush) return;
    idle_flushed_ = true;
    for (demux::Es& unit : demux_.flush()) handle(std::move(unit));
  }

  void handle(demux::Es&& unit) {
    if (auto* v = std::get_if<demux::Video>(&unit)) return video(std::move(*v));
    if (auto* au = std::get_if<demux::Audio>(&unit)) return audio(std::move(*au));
    if (auto* s = std::get_if<demux::Scte>(&unit)) return section(s->section);
  }

  void log(const std::string& text) { a_.stats->log(text); }

  void video(demux::Video unit) {
    std::uint64_t pts = 0;
    if (unit.pts) {
      pts = video_pts_.extend(*unit.pts);
    } else if (video_seen_) {
      pts = prev_video_pts_ + std::uint64_t{rate_.den} * 90000 / std::max<std::uint32_t>(rate_.num, 1);
    }

    const bool hevc = demux_.info().video_codec == "HEVC";
    if (!dec_ || hevc != dec_hevc_) {
      if (hevc != dec_hevc_) retry_at_.reset();  // a new codec is tried at once
      dec_.reset();
      dec_hevc_ = hevc;
      open_video();
    }
    if (dec_) decode(unit.data, pts);
    prev_video_pts_ = pts;
    video_seen_ = true;
  }

  // Opens the decoder for the current codec. After a failure the next open
  // waits a second, dropping video units meanwhile, so the audio and cues
  // of the same stream keep flowing.
  void open_video() {
    const auto now = Clock::now();
    if (retry_at_ && now < *retry_at_) return;
    auto opened = codec::open_decoder(dec_hevc_, a_.hw, gpu_);
    if (!opened) {
      retry_at_ = now + kOpenRetry;
      std::lock_guard lock(a_.stats->mutex);
      DecStats& s = a_.stats->stats;
      if (!s.recent_log_has("no HEVC", 3) && !s.recent_log_has("decoder", 3)) s.log(opened.error().full());
      return;
    }
    retry_at_.reset();
    {
      std::lock_guard lock(a_.stats->mutex);
      a_.stats->stats.log("video decoder: " + opened->description);
      a_.stats->stats.decoder_name = opened->description;
    }
    dec_.emplace(std::move(opened->codec));
  }

  void decode(std::span<const std::uint8_t> au, std::uint64_t pts) {
    const auto t0 = Clock::now();
    auto pictures = dec_->decode(au, pts);
    if (!pictures) {
      if (decoded_ == 0) return;  // no key picture yet
      std::lock_guard lock(a_.stats->mutex);
      DecStats& s = a_.stats->stats;
      if (!s.recent_log_has("decode:", 5)) s.log(pictures.error().full());
      return;
    }
    if (pictures->empty()) return;
    decode_ms_ += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++decode_count_;
    for (auto& [picture, picture_pts] : *pictures) {
      // The rate follows the pictures in display order: with B-frames the
      // units' steps in decode order are several frames, or backwards.
      if (last_picture_pts_ && picture_pts > *last_picture_pts_ && picture_pts - *last_picture_pts_ <= 89999)
        rate_ = rate_from_step(picture_pts - *last_picture_pts_);
      last_picture_pts_ = picture_pts;
      if (!first_picture_) first_picture_log(picture);
      VFrame f{std::move(picture), picture_pts, rate_.num, rate_.den, Clock::now(), stream_clock_.at(picture_pts)};
      if (!a_.video.try_send(std::move(f))) ++dropped_;
      ++decoded_;
      first_picture_ = true;
    }
  }

  void first_picture_log(const vdec::DecodedFrame& picture) {
    const demux::DemuxInfo& info = demux_.info();
    std::lock_guard lock(a_.stats->mutex);
    DecStats& s = a_.stats->stats;
    s.log(fmt::format("program: {} on PID {}, {} on PID {}, PCR PID {} — first picture {}x{}", info.video_codec,
                           info.video_pid, info.audio_pid == 0 ? std::string("no audio") : info.audio_codec,
                           info.audio_pid, info.pcr_pid, picture.width, picture.height));
    for (const std::string& u : info.unsupported) s.log("unsupported stream ignored: " + u);
  }

  void audio(demux::Audio unit) {
    if (!a_.decode_audio) return;
    if (!aac_) {
      auto made = adec::AacDecoder::make();
      if (!made) return log(made.error().full());
      aac_.emplace(std::move(*made));
    }
    const std::uint64_t errors_before = aac_->frame_errors();
    auto samples = aac_->decode(unit.data);
    if (!samples || aac_->frame_errors() != errors_before) {
      // Frames skipped inside a PES that still gave samples are logged too.
      std::lock_guard lock(a_.stats->mutex);
      DecStats& s = a_.stats->stats;
      if (!s.recent_log_has("fdk", 5)) s.log(samples ? aac_->last_error() : samples.error().full());
    }
    if (!samples || samples->empty()) return;
    std::uint64_t pts = 0;
    if (unit.pts)
      pts = audio_pts_.extend(*unit.pts);
    else if (next_audio_pts_)
      pts = *next_audio_pts_;
    const std::uint32_t channels = std::max<std::uint32_t>(aac_->channels(), 1);
    const std::uint32_t rate = std::max<std::uint32_t>(aac_->sample_rate(), 1);
    const std::uint64_t frames = samples->size() / channels;
    next_audio_pts_ = pts + frames * 90000 / rate;
    // What comes out lags the PES by the decoder's own delay; each AAC
    // frame's samples go as one block at the time of its first sample.
    const std::uint64_t lag = std::uint64_t{aac_->output_delay()} * 90000 / rate;
    const std::uint64_t first = pts > lag ? pts - lag : 0;
    for (std::uint64_t at = 0; at < frames; at += kAacFrame) {
      const std::uint64_t n = std::min<std::uint64_t>(kAacFrame, frames - at);
      const auto from = samples->begin() + static_cast<std::ptrdiff_t>(at * channels);
      const std::uint64_t block_pts = first + at * 90000 / rate;
      ABlock b{std::vector<std::int16_t>(from, from + static_cast<std::ptrdiff_t>(n * channels)), block_pts,
               channels, rate, stream_clock_.at(block_pts)};
      a_.audio.try_send(std::move(b));
      ++audio_blocks_;
    }
  }

  void section(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t number = 0;
    std::optional<scte::Info35> info;
    {
      std::lock_guard lock(a_.stats->mutex);
      DecStats& s = a_.stats->stats;
      s.scte_pid = demux_.info().scte35_pid;
      number = ++s.scte_sections;
      info = scte::parse_section(bytes);
      if (!info) {
        ++s.scte_bad;
        return;
      }
      if (info->command_type != 0)
        s.scte_last = fmt::format("{} id {}{}", info->command, info->event_id, info->out_of_network ? " out" : "");
    }
    if (!cues_wanted_ || info->command_type == 0) return;
    if (auto cue = scte::cue_from_section(bytes, number))
      a_.cues.try_send(QueuedCue{std::move(*cue), video_seen_ ? prev_video_pts_ : 0});
  }

  // The statistics copy: at most every half second, or once a second while
  // payloads flow (`busy`); `last` at the thread's end.
  void tick(bool busy, bool last = false) {
    const auto now = Clock::now();
    const auto elapsed = now - last_copy_;
    if (!last && elapsed < (busy ? Clock::duration(1s) : Clock::duration(500ms))) return;
    const double secs = std::chrono::duration<double>(elapsed).count();
    std::lock_guard lock(a_.stats->mutex);
    DecStats& s = a_.stats->stats;
    s.ts = demux_.info();
    s.ts_packets = demux_.packets();
    s.cc_errors = demux_.cc_errors();
    s.pcr_count = demux_.pcr_count();
    s.ts_mbps = static_cast<double>(bytes_) * 8.0 / secs / 1e6;
    s.frames_decoded = decoded_;
    s.frames_dropped = dropped_;
    s.decode_ms = decode_count_ == 0 ? 0.0 : decode_ms_ / static_cast<double>(decode_count_);
    s.audio_frames = audio_blocks_;
    if (aac_) {
      s.audio_rate = aac_->sample_rate();
      s.audio_channels = aac_->channels();
    }
    log_losses(s);
    last_copy_ = now;
    bytes_ = 0;
    decode_ms_ = 0.0;
    decode_count_ = 0;
  }

  // What was lost since the last copy and has no field of its own in the
  // record: one line per kind, with the count since the last line and in all.
  void log_losses(DecStats& s) {
    const auto line = [&](std::uint64_t total, std::uint64_t& logged, const char* what) {
      if (total <= logged) return;
      s.log(fmt::format("{} {} ({} in all)", total - logged, what, total));
      logged = total;
    };
    line(a_.payloads.dropped(), logged_.payloads, "SRT payloads lost at the full queue");
    line(a_.audio.dropped(), logged_.audio, "audio blocks lost at the full queue");
    line(a_.cues.dropped(), logged_.cues, "SCTE cues lost at the full queue");
    line(demux_.oversize_pes(), logged_.oversize, "PES discarded past their size bound");
    line(demux_.broken_pes(), logged_.broken, "PES without a start code or payload dropped");
    line(demux_.crc_errors(), logged_.crc, "PAT/PMT sections with a bad CRC ignored");
  }

  struct Losses {
    std::uint64_t payloads = 0, audio = 0, cues = 0, oversize = 0, broken = 0, crc = 0;
  };

  DemuxArgs a_;
  Losses logged_;  // the totals the log lines have shown
  demux::Demux demux_;
  std::vector<std::uint8_t> carry_;
  std::optional<codec::VideoDec> dec_;
  bool dec_hevc_ = false;
  std::optional<Clock::time_point> retry_at_;
  codec::Gpu gpu_;
  std::optional<adec::AacDecoder> aac_;
  PtsExtender video_pts_;
  std::uint64_t prev_video_pts_ = 0;
  bool video_seen_ = false;
  std::optional<std::uint64_t> last_picture_pts_;  // of the last decoded picture
  Rate rate_;
  PtsExtender audio_pts_;
  StreamClock stream_clock_;
  std::uint64_t pcrs_ = 0;  // PCRs the clock has seen
  std::optional<std::uint64_t> next_audio_pts_;
  std::uint64_t decoded_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t audio_blocks_ = 0;
  std::uint64_t bytes_ = 0;
  double decode_ms_ = 0.0;
  std::uint64_t decode_count_ = 0;
  Clock::time_point last_copy_;
  bool first_picture_ = false;
  bool cues_wanted_ = false;
  std::optional<Clock::time_point> last_payload_;  // arrival of the last payload
  Clock::time_point payload_at_;                    // when SRT received it
  bool idle_flushed_ = false;                       // since that payload
};

}  // namespace

void demux_thread(DemuxArgs args) {
  DemuxThread t(std::move(args));
  t.run();
}

}  // namespace quorvel::decoder
