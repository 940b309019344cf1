/*
 * Decodes a transport-stream file, up to the given limits, into pictures and sound in the
 * programme's format, so that playing it needs neither file nor decoder. `Clip::load` passes each
 * packet through the demuxer to the loader, which decodes video and audio as they arrive; at the
 * end of the file the demuxer is flushed, then the decoder drained, and only then is the clip
 * finished. One byte count covers pictures and sound, and reaching a limit cuts the clip short.
 * Data a decoder refuses are skipped, while a failed read, a decoder that cannot be opened or a
 * file without pictures is an error.
 */
#include "delay/fill_clip.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "media/adec.hpp"
#include "media/codec.hpp"
#include "media/demux.hpp"
#include "media/ts.hpp"

namespace quorvel::fill {
namespace {

constexpr std::uint64_t kFrame25 = 3600;  // one 25 Hz picture in 90 kHz ticks
// The file is read this many packets at a time.
constexpr std::size_t kReadPackets = 1024;

// max(1, round(clip_max_s × n / d)), d below 2 taken as 1.
std::uint64_t picture_limit(double max_seconds, const Raster& raster) {
  const double d = raster.frame_rate_d < 2 ? 1.0 : raster.frame_rate_d;
  const double r = std::round(max_seconds * raster.frame_rate_n / d);
  std::uint64_t limit = 0;
  // NaN and negative results fail the test and end up as 1; results past the 64-bit range are
  // capped, since converting them would be undefined. With 10 s at 30000/1001 the limit is
  // round(299.7) = 300 pictures.
  if (r > 0) limit = r >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(r);
  return std::max<std::uint64_t>(limit, 1);
}

// Walks the clip: the 188-byte packets that start with the sync byte, one
// byte at a time past anything else, read from the file in pieces.
class PacketWalk {
 public:
  explicit PacketWalk(files::Reader reader) : reader_(std::move(reader)) {}

  // The next packet, none at the end of the file.
  result::Result<std::optional<std::span<const std::uint8_t>>> next() {
    for (;;) {
      // The bytes left are too few for a packet, so they move to the front and a new piece is read
      // behind them. This shifts the storage under the span returned last: a packet is valid only
      // until the next call. A short read does not end the file, a read of 0 bytes does.
      if (buf_.size() - pos_ < ts::kPacketSize && !eof_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
        const std::size_t had = buf_.size();
        buf_.resize(had + kReadPackets * ts::kPacketSize);
        auto got = reader_.read(std::span<std::uint8_t>(buf_).subspan(had));
        if (!got) return got.error();
        buf_.resize(had + *got);
        eof_ = *got == 0;
        continue;
      }
      // A partial packet at the end of the file is dropped.
      if (buf_.size() - pos_ < ts::kPacketSize) return std::optional<std::span<const std::uint8_t>>();
      if (buf_[pos_] != 0x47) {
        ++pos_;
        continue;
      }
      const std::span<const std::uint8_t> packet(buf_.data() + pos_, ts::kPacketSize);
      pos_ += ts::kPacketSize;
      return std::optional(packet);
    }
  }

 private:
  files::Reader reader_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// The loader's state across the units of one file.
class Loader {
 public:
  Loader(std::string path, const Raster& raster, const ClipLimits& limits)
      : raster_(raster), max_pictures_(picture_limit(limits.max_seconds, raster)),
        picture_bytes_(i420_bytes(raster.width, raster.height)) {
    clip_.path = std::move(path);
    clip_.max_bytes = limits.max_bytes;
  }

  // An error from here ends the whole load; it comes from a decoder that cannot be opened, not
  // from data that fail to decode.
  result::Status unit(demux::Es& es, const demux::Demux& demux) {
    if (auto* v = std::get_if<demux::Video>(&es)) return video(*v, demux);
    if (auto* a = std::get_if<demux::Audio>(&es)) return audio(*a);
    return result::ok();  // cue sections
  }

  // The pictures the decoder still holds, at the end of the file.
  void drain() {
    // A decoder that reorders pictures still holds the last ones at this point. A failing flush is
    // ignored, so what was decoded before still makes a clip.
    if (!decoder_) return;
    auto rest = decoder_->flush();
    if (!rest) return;
    for (auto& [picture, time] : *rest) {
      if (!room_for_picture()) break;
      keep(picture, time);
    }
  }

  result::Result<Clip> finish() {
    if (clip_.frames.empty()) {
      return result::Error(fmt::format(
          "no decodable video in {} ({} units refused). The built-in H.264 decoder (OpenH264) takes "
          "constrained-baseline only: re-encode with \"-c:v libx264 -profile:v baseline -bf 0\", or use HEVC",
          clip_.path, clip_.refused));
    }
    auto& frames = clip_.frames;
    // The player's binary search needs the times in order and counted from 0. The first time is
    // kept for `sound`, because the audio start is still on the old scale.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const ClipFrame& a, const ClipFrame& b) { return a.time_90k < b.time_90k; });
    const std::uint64_t first = frames.front().time_90k;
    for (auto& f : frames) f.time_90k -= first;

    std::vector<std::uint64_t> steps;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const std::uint64_t step = frames[i].time_90k - frames[i - 1].time_90k;
      if (step != 0) steps.push_back(step);
    }
    std::uint64_t duration;
    // The last picture has no successor to end it, so it gets the median step. Pictures at 0,
    // 3600, 7200 and 14400 give steps of 3600, 3600 and 7200; the median 3600 makes the clip 18000
    // ticks long, and the one gap does not stretch it.
    if (!steps.empty()) {
      std::sort(steps.begin(), steps.end());
      duration = steps[steps.size() / 2];
    } else {
      const double fps = static_cast<double>(raster_.frame_rate_n) / std::max(raster_.frame_rate_d, 1);
      const double r = std::round(90000.0 / fps);
      duration = r > 0 && std::isfinite(r) ? static_cast<std::uint64_t>(r) : 0;
    }
    // The added tick keeps the length above zero even for a single picture with no usable frame
    // rate; the player takes positions modulo this length.
    clip_.duration_90k = frames.back().time_90k + duration + (duration == 0 ? 1 : 0);
    sound(first);
    return std::move(clip_);
  }

 private:
  bool room_for_picture() {
    if (clip_.frames.size() >= max_pictures_) {
      clip_.cut = true;
      return false;
    }
    // This test lets the first picture in whatever its size, so a small limit shortens the clip to
    // one picture here.
    if (!clip_.frames.empty() && bytes_ + picture_bytes_ > clip_.max_bytes) {
      clip_.memory_cut = true;
      return false;
    }
    return true;
  }

  void keep(const vdec::DecodedFrame& picture, std::uint64_t time) {
    clip_.frames.push_back(
        ClipFrame{time, conform_i420(picture.data, picture.width, picture.height, raster_.width, raster_.height)});
    bytes_ += picture_bytes_;
  }

  result::Status video(const demux::Video& v, const demux::Demux& demux) {
    std::uint64_t time;
    if (v.pts) {
      time = unwrap_video_.extend(*v.pts);
    } else {
      // A unit without a time stamp is placed one 25 Hz step after the unit before it, or at 0
      // when it is the first.
      time = last_video_time_ ? *last_video_time_ + kFrame25 : 0;
    }
    last_video_time_ = time;
    if (!decoder_) {
      auto opened = codec::open_decoder(demux.info().video_codec == "HEVC", "auto", gpu_);
      if (!opened) return opened.error();
      decoder_.emplace(std::move(opened->codec));
    }
    // Tested before decoding, so video past the limit costs no decoding. Reaching the picture
    // limit is marked as a cut only when more video turns up: a clip of exactly that length is not
    // called cut.
    if (clip_.frames.size() >= max_pictures_ || clip_.memory_cut) {
      if (clip_.frames.size() >= max_pictures_) clip_.cut = true;
      return result::ok();
    }
    auto pictures = decoder_->decode(v.data, time);
    if (!pictures) {
      ++clip_.refused;
      return result::ok();
    }
    // Each picture carries the time of the unit that coded it: with
    // B-frames the pictures come in display order, the units do not.
    for (auto& [picture, at] : *pictures) {
      if (!room_for_picture()) break;
      keep(picture, at);
    }
    return result::ok();
  }

  result::Status audio(const demux::Audio& a) {
    if (!aac_) {
      auto made = adec::AacDecoder::make();
      if (!made) return made.error();
      aac_.emplace(std::move(made).value());
    }
    auto samples = aac_->decode(a.data);
    // A block that fails to decode is dropped before its time stamp is read, so `audio_start_`
    // comes from a block that decoded.
    if (!samples) return result::ok();
    if (a.pts) {
      const std::uint64_t t = unwrap_audio_.extend(*a.pts);
      if (!audio_start_) audio_start_ = t;
    }
    if (aac_->sample_rate() != 0) {
      rate_ = aac_->sample_rate();
      channels_ = aac_->channels();
    }
    // Samples are 16-bit, hence two bytes each. A block that does not fit is dropped whole.
    const std::uint64_t more = 2 * std::uint64_t{samples->size()};
    if (bytes_ + more > clip_.max_bytes) {
      clip_.memory_cut = true;
      return result::ok();
    }
    decoded_.insert(decoded_.end(), samples->begin(), samples->end());
    bytes_ += more;
    return result::ok();
  }

  // The sound for the pictures: conformed to the raster, moved by the
  // offset of its start from the first picture, as long as the clip.
  void sound(std::uint64_t first_picture) {
    const std::uint64_t rate = static_cast<std::uint64_t>(std::max(raster_.sample_rate, 1));
    const std::uint64_t channels = raster_.channels;
    // Ticks to sample frames: 18000 ticks at 48000 Hz are 9600 frames, or 19200 samples in stereo.
    // Sound as long as the pictures keeps the two loops together in the player.
    const auto target_frames =
        static_cast<std::uint64_t>(static_cast<unsigned __int128>(clip_.duration_90k) * rate / 90000);
    const std::uint64_t target = target_frames * channels;
    std::vector<std::int16_t> out;
    out.reserve(target);
    if (!decoded_.empty() && rate_ != 0) {
      std::vector<std::int16_t> conformed =
          conform_pcm(decoded_, static_cast<std::int32_t>(rate_), std::max(channels_, 1u),
                      static_cast<std::int32_t>(rate), raster_.channels);
      decoded_ = {};
      // Positive when the sound starts after the first picture: 9000 ticks at 48000 Hz put 4800
      // frames of silence in front. At −9000 the first 4800 frames are skipped instead. Without an
      // audio time stamp both are taken to start together.
      const std::int64_t offset_90k =
          audio_start_ ? static_cast<std::int64_t>(*audio_start_) - static_cast<std::int64_t>(first_picture) : 0;
      const std::int64_t offset_frames = offset_90k * static_cast<std::int64_t>(rate) / 90000;
      std::size_t from = 0;
      if (offset_frames < 0) {
        from = static_cast<std::size_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(-offset_frames) * channels, conformed.size()));
      } else {
        out.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(offset_frames) * channels, target), 0);
      }
      const std::size_t take = std::min<std::size_t>(conformed.size() - from, target - out.size());
      out.insert(out.end(), conformed.begin() + static_cast<std::ptrdiff_t>(from),
                 conformed.begin() + static_cast<std::ptrdiff_t>(from + take));
    }
    // Pads the end with silence, also when the file had no sound: the player then finds a silent
    // track of full length, not an empty one that counts as unavailable.
    out.resize(target, 0);
    clip_.audio = std::move(out);
  }

  Raster raster_;
  std::uint64_t max_pictures_;
  std::size_t picture_bytes_;
  Clip clip_;
  std::uint64_t bytes_ = 0;  // decoded bytes held
  codec::Gpu gpu_;
  std::optional<codec::VideoDec> decoder_;
  std::optional<adec::AacDecoder> aac_;
  demux::PtsExtender unwrap_video_;
  demux::PtsExtender unwrap_audio_;
  std::optional<std::uint64_t> last_video_time_;
  std::optional<std::uint64_t> audio_start_;
  std::vector<std::int16_t> decoded_;
  std::uint32_t rate_ = 0;
  unsigned channels_ = 0;
};

}  // namespace

std::uint64_t Clip::bytes() const {
  std::uint64_t total = 2 * std::uint64_t{audio.size()};
  for (const auto& f : frames) total += f.picture.size();
  return total;
}

result::Result<std::shared_ptr<const Clip>> Clip::load(std::string_view configured, const Raster& raster,
                                                       const ClipLimits& limits,
                                                       const std::function<void(std::string)>& log) {
  const auto started = std::chrono::steady_clock::now();
  const std::string path(text::trim(configured));
  auto reader = files::Reader::open(path);
  if (!reader) return reader.error().wrap(fmt::format("read {}", path));
  PacketWalk walk(std::move(reader).value());
  Loader loader(path, raster, limits);
  demux::Demux demux;
  for (;;) {
    auto packet = walk.next();
    if (!packet) return packet.error().wrap(fmt::format("read {}", path));
    // At the end of the file the flush hands over the units the demuxer still holds; they go
    // through the same loop before it breaks.
    std::vector<demux::Es> units = *packet ? demux.push(**packet) : demux.flush();
    for (auto& es : units) {
      if (auto s = loader.unit(es, demux); !s) return s.error();
    }
    if (!*packet) break;
  }
  loader.drain();
  auto loaded = loader.finish();
  if (!loaded) return loaded.error();
  auto clip = std::make_shared<const Clip>(std::move(loaded).value());

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string suffix;
  if (clip->cut) suffix += fmt::format(" (cut at clip_max_s {:.0f})", limits.max_seconds);
  if (clip->memory_cut) suffix += fmt::format(" (cut at the memory limit of {:.0f} MB)", clip->max_bytes / 1e6);
  if (clip->refused > 0) {
    suffix += fmt::format(" — {} access units refused by the decoder (constrained-baseline H.264 / HEVC only)",
                          clip->refused);
  }
  if (log) {
    log(fmt::format("fill: clip {} decoded: {} frames, {:.2f} s, {:.0f} MB in {:.1f} s{}", clip->path,
                    clip->frames.size(), clip->duration_90k / 90000.0, clip->bytes() / 1e6, seconds, suffix));
  }
  return clip;
}

}  // namespace quorvel::fill
