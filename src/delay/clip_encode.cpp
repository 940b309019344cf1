/*
 * Encodes the frames of a dump and writes them as an MPEG transport stream with H.264 or HEVC
 * video and, where possible, AAC audio. The work has two phases: everything is encoded and held in
 * memory as timed packet batches, then the batches are sorted and written with tables and clock
 * references placed between them. The file is created after the last encoding step, so an encoding
 * failure leaves the path untouched, while a later write failure can leave a partial file.
 * Omissions that do not fail the clip are returned as notes.
 */
#include "delay/clip_encode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "media/aenc.hpp"
#include "media/codec.hpp"
#include "media/pacer.hpp"
#include "media/ts.hpp"

namespace quorvel::clip {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWriteBuffer = 1 << 20;
// Table, SDT and PCR repetition on the 27 MHz clock: more than this apart.
constexpr std::int64_t kTablesAfter = 2'699'999;  // 0.1 s
// One tick below the interval, because the test is a strict `>`: a gap of exactly 13,500,000
// ticks, 0.5 s, already counts as due.
constexpr std::int64_t kSdtAfter = 13'499'999;    // 0.5 s
constexpr std::int64_t kPcrAfter = 809'999;       // 30 ms

std::string system_text(int err) { return std::generic_category().message(err); }

// Closes the file on early returns and ignores the result; `finish_file` closes it itself so that
// a late write error is seen.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Creates or truncates `path` for writing through a buffer of `buffer`
// bytes; a symbolic link in its place is refused, so nothing is written
// through it.
result::Result<File> create_file(const fs::path& path, std::size_t buffer) {
  // `O_TRUNC` empties an existing clip of the same name at once, even if the writing later fails.
  // `O_NOFOLLOW` covers the last path component, not links among the parent folders.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return result::Error(fmt::format("create {}: {}", path.string(), system_text(errno)));
  // On success the stream owns the descriptor. On failure it is still ours, so it is closed by
  // hand, with `errno` saved first because `close` may change it.
  File file(::fdopen(fd, "wb"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    return result::Error(fmt::format("create {}: {}", path.string(), system_text(err)));
  }
  // Must come before the first write to the stream; the null pointer leaves the buffer's
  // allocation to the C library.
  std::setvbuf(file.get(), nullptr, _IOFBF, buffer);
  return file;
}

// Flushes the buffer, puts the contents on disk and closes the file.
result::Status finish_file(File file, const fs::path& path) {
  int err = 0;
  // The flush has to come first, since `fsync` covers what the kernel has already received. The
  // first error is the one reported.
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) err = errno;
  // `release` takes the pointer away from the deleter, which would otherwise close the stream a
  // second time.
  if (std::fclose(file.release()) != 0 && err == 0) err = errno;
  if (err != 0) return result::Error(fmt::format("write {}: {}", path.string(), system_text(err)));
  return result::ok();
}

result::Status write_bytes(std::FILE* file, const fs::path& path, ts::ByteView bytes) {
  // Success means the bytes were accepted, perhaps only into the buffer; a full disk may show up
  // in a later write or in `finish_file`.
  if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size()) return result::ok();
  return result::Error(fmt::format("write {}: {}", path.string(), system_text(errno)));
}

}  // namespace

result::Result<EncodedClip> encode_ts(std::span<const DumpFrame> frames, const ClipJob& job,
                                      const config::ClipsConfig& clips, const fs::path& path) {
  if (frames.empty()) return result::Error("no frames to encode");
  const ndi::VideoFrame& first = frames.front().video;
  // A rate of 0 or less becomes 1, which keeps the timestamp division below from dividing by zero.
  const std::int32_t fps_n = std::max(first.frame_rate_n, 1);
  const std::int32_t fps_d = std::max(first.frame_rate_d, 1);

  const auto codec_kind = codec::Codec::parse(clips.codec);
  if (!codec_kind) return result::Error(fmt::format("unknown codec \"{}\"", clips.codec));
  config::VideoConfig video;
  video.codec = clips.codec;
  video.encoder = clips.encoder;
  video.profile = clips.profile;
  video.bitrate_kbps = clips.bitrate_kbps;
  video.gop_seconds = clips.gop_seconds;
  video.scan = "progressive";
  video.threads = 0;
  // Declared before the encoder, so it is destroyed after it.
  codec::Gpu gpu;
  auto opened = codec::open_encoder(video, first.width, first.height, fps_n, fps_d, false, gpu);
  if (!opened) return opened.error();
  codec::VideoEnc& encoder = opened->codec;

  EncodedClip out;
  std::optional<aenc::AacEncoder> aac;
  // The whole buffer is searched, because the first frame may carry no audio while later ones do.
  const bool has_audio =
      std::any_of(frames.begin(), frames.end(), [](const DumpFrame& f) { return !f.audio.empty(); });
  if (has_audio) {
    const bool codable = (job.audio_rate == 44100 || job.audio_rate == 48000) &&
                         (job.audio_channels == 1 || job.audio_channels == 2);
    // An unsuitable format or an encoder that cannot be made costs the clip its audio and leaves a
    // note; an error while encoding samples ends the whole clip.
    if (!codable) {
      out.notes.push_back(fmt::format("no audio in the clip: {} Hz × {} is not AAC-codable here", job.audio_rate,
                                      job.audio_channels));
    } else if (auto made = aenc::AacEncoder::make(static_cast<std::uint32_t>(job.audio_rate),
                                                  static_cast<unsigned>(job.audio_channels),
                                                  clips.audio_bitrate_kbps)) {
      aac.emplace(std::move(*made));
    } else {
      out.notes.push_back(fmt::format("no audio in the clip: {}", made.error().full()));
    }
  }

  ts::TsConfig tc;
  tc.service_name = kServiceName;
  tc.provider_name = kProviderName;
  tc.pmt_pid = 0x1000;
  tc.video_pid = 0x100;
  // The audio PID is set only when there is an AAC encoder, so the muxer is not told of a stream
  // that gets no data.
  tc.audio_pid = aac ? std::optional<std::uint16_t>(0x101) : std::nullopt;
  tc.scte35_pid = std::nullopt;
  tc.program_number = 1;
  tc.transport_stream_id = 1;
  tc.video_stream_type = codec_kind->kind == codec::Codec::hevc ? ts::kStreamTypeHevc : ts::kStreamTypeH264;
  ts::Muxer muxer(tc);

  std::vector<ts::Packets> batches;
  std::uint64_t left_out = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const DumpFrame& frame = frames[i];
    // Computed from the index rather than summed, so rounding does not build up. At 30000/1001
    // frames per second, frame 1 lies 3,003 ticks after the start and frame 30 lies 90,090.
    const std::uint64_t t = std::uint64_t{i} * static_cast<std::uint64_t>(fps_d) * 90000 /
                            static_cast<std::uint64_t>(fps_n) + kContentStart90k;
    // The encoder was opened for the first frame's raster. A frame that differs is left out of the
    // video, but its audio is still encoded below.
    if (frame.video.width == first.width && frame.video.height == first.height &&
        frame.video.data.size() == first.data.size()) {
      auto unit = encoder.encode(frame.video.data, static_cast<std::int64_t>(t));
      if (!unit) return unit.error();
      ++out.clip_frames;
      if (*unit) batches.push_back(muxer.video((*unit)->bytes, t, t, (*unit)->key));
    } else {
      ++left_out;  // its time slot stays empty
    }
    if (aac && !frame.audio.empty()) {
      auto coded = aac->push(frame.audio);
      if (!coded) return coded.error();
      // AAC frames do not line up with pictures, so one push may give none or several. Adding the
      // video's start offset puts both streams on one time line.
      for (const aenc::AacFrame& f : *coded) batches.push_back(muxer.audio(f.data, f.pts + kContentStart90k));
    }
  }
  if (left_out != 0) {
    out.notes.push_back(
        fmt::format("{} frame(s) of a different raster were left out (the source changed mid-buffer)", left_out));
  }
  // Audio batches were appended after the picture they came with, whatever their time. The stable
  // sort keeps that order where times are equal.
  std::stable_sort(batches.begin(), batches.end(),
                   [](const ts::Packets& a, const ts::Packets& b) { return a.time_90k < b.time_90k; });

  auto file = create_file(path, kWriteBuffer);
  if (!file) return file.error();
  const auto put = [&](ts::ByteView bytes) -> result::Status {
    if (auto s = write_bytes(file->get(), path, bytes); !s) return s;
    out.bytes += bytes.size();
    return result::ok();
  };
  if (auto s = put(muxer.psi_packets()); !s) return s.error();
  std::optional<std::int64_t> tables_at, sdt_at, pcr_at;
  // The continuity counter has four bits, so 15 stands just before 0, the value a first packet
  // would carry.
  std::uint8_t video_cc = 15;
  for (const ts::Packets& batch : batches) {
    // A 90 kHz tick is 300 ticks at 27 MHz. The clock runs behind the batch's time so that data
    // arrives before it is due. The cast to signed comes before the subtraction, so an early batch
    // goes negative and is held at 0 instead of wrapping.
    const std::int64_t c27 =
        std::max<std::int64_t>(static_cast<std::int64_t>(batch.time_90k) * 300 - kPcrBehind27m, 0);
    // The empty times make the first batch bring tables and a clock reference with it. The SDT is
    // checked only when the tables are due, so it goes out together with them.
    if (!tables_at || c27 - *tables_at > kTablesAfter) {
      if (auto s = put(muxer.pat_pmt_packets()); !s) return s.error();
      if (!sdt_at || c27 - *sdt_at > kSdtAfter) {
        if (auto s = put(muxer.sdt_packets()); !s) return s.error();
        sdt_at = c27;
      }
      tables_at = c27;
    }
    if (!pcr_at || c27 - *pcr_at > kPcrAfter) {
      // A packet without payload does not advance the continuity counter, so it repeats the last
      // video value, which `note_counter` keeps current after each batch.
      const auto pcr = pacer::pcr_packet(tc.video_pid, video_cc, static_cast<std::uint64_t>(c27), false);
      if (auto s = put(pcr); !s) return s.error();
      pcr_at = c27;
    }
    if (auto s = put(batch.data); !s) return s.error();
    pacer::note_counter(batch.data.data(), batch.data.size(), tc.video_pid, video_cc);
  }
  if (auto s = finish_file(std::move(*file), path); !s) return s.error();
  return out;
}

}  // namespace quorvel::clip
