// What a receiver sees of a programme's sound against its pictures: each
// video and audio unit's PTS against the PCR that came before it, and the
// decoded pictures and sound in time, so that a test can find the spans
// where the pictures are black and where the sound is silent.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "media/adec.hpp"
#include "media/demux.hpp"
#include "media/vdec.hpp"

namespace quorvel::test {

struct UnitTiming {
  bool video = false;
  std::uint64_t pts = 0;          // 90 kHz
  double ahead_ms = 0.0;          // PTS minus the last PCR before the unit
};

// One decoded picture or AAC frame: when it is shown and whether it is
// black (pictures) or silent (sound).
struct Moment {
  std::uint64_t pts = 0;
  bool quiet = false;
};

struct AvCheck {
  std::vector<UnitTiming> units;
  std::vector<Moment> pictures;  // quiet: mean luma under 30
  std::vector<Moment> sound;     // quiet: RMS under -50 dBFS, per 1024 samples

  // The median of `ahead_ms` over the video or the audio units.
  double median_ahead(bool video) const {
    std::vector<double> v;
    for (const UnitTiming& u : units)
      if (u.video == video) v.push_back(u.ahead_ms);
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  // Audio units whose PTS lies before the PCR at their arrival.
  std::size_t late_audio() const {
    return static_cast<std::size_t>(
        std::count_if(units.begin(), units.end(), [](const UnitTiming& u) { return !u.video && u.ahead_ms < 0.0; }));
  }
};

// Quiet runs of at least `shortest` moments, as [first PTS, PTS after the
// last) pairs.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> quiet_spans(const std::vector<Moment>& m,
                                                                          std::size_t shortest) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < m.size();) {
    if (!m[i].quiet) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < m.size() && m[j].quiet) ++j;
    if (j - i >= shortest) out.emplace_back(m[i].pts, j < m.size() ? m[j].pts : m[j - 1].pts);
    i = j;
  }
  return out;
}

inline AvCheck check_av(std::span<const std::uint8_t> ts) {
  AvCheck out;
  demux::Demux demux;
  auto video_dec = vdec::VideoDecoder::make();
  auto audio_dec = adec::AacDecoder::make();
  std::optional<std::uint64_t> pcr;  // 27 MHz
  auto take = [&](std::vector<demux::Es> units) {
    for (demux::Es& es : units) {
      if (auto* v = std::get_if<demux::Video>(&es); v && v->pts && video_dec) {
        auto pic = video_dec->decode(v->data, *v->pts);
        if (!pic || !*pic) continue;
        const vdec::DecodedFrame& f = (*pic)->first;
        const std::size_t luma = std::size_t{f.width} * f.height;
        double sum = 0.0;
        for (std::size_t i = 0; i < luma && i < f.data.size(); ++i) sum += f.data[i];
        out.pictures.push_back(Moment{(*pic)->second, luma > 0 && sum / static_cast<double>(luma) < 30.0});
      } else if (auto* a = std::get_if<demux::Audio>(&es); a && a->pts && audio_dec) {
        auto pcm = audio_dec->decode(a->data);
        if (!pcm) continue;
        const std::size_t per_frame = 1024 * 2;
        for (std::size_t at = 0, k = 0; at + per_frame <= pcm->size(); at += per_frame, ++k) {
          double energy = 0.0;
          for (std::size_t i = at; i < at + per_frame; ++i) energy += double((*pcm)[i]) * (*pcm)[i];
          const double rms = std::sqrt(energy / per_frame) / 32768.0;
          out.sound.push_back(Moment{*a->pts + k * 1920, rms < std::pow(10.0, -50.0 / 20.0)});
        }
      }
    }
  };
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const std::uint8_t* p = ts.data() + at;
    if (p[0] != 0x47) continue;
    const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    const int afc = (p[3] >> 4) & 3;
    std::size_t payload = 4;
    if ((afc & 2) != 0) {
      if (p[4] >= 7 && (p[5] & 0x10) != 0) {
        const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                   (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
        pcr = base * 300 + ((std::uint64_t{p[10] & 1u} << 8) | p[11]);
      }
      payload = 5 + p[4];
    }
    const demux::DemuxInfo& info = demux.info();
    const bool unit_start = (p[1] & 0x40) != 0 && (afc & 1) != 0;
    if (unit_start && pcr && pid != 0 && (pid == info.video_pid || pid == info.audio_pid) && payload + 14 <= 188) {
      const std::uint8_t* pes = p + payload;
      if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80) != 0) {
        const std::uint64_t pts = demux::ts_from(std::span<const std::uint8_t, 5>(pes + 9, 5));
        out.units.push_back(UnitTiming{pid == info.video_pid, pts,
                                       (static_cast<double>(pts) - static_cast<double>(*pcr) / 300.0) / 90.0});
      }
    }
    take(demux.push(std::span<const std::uint8_t>(p, 188)));
  }
  take(demux.flush());
  return out;
}

}  // namespace quorvel::test
