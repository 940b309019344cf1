/*
 * Runs a single diagnostic tool to its end on the calling thread and gives back an exit code, with
 * failures travelling as errors for the caller to print. The source list goes to standard output,
 * while progress and reports go to standard error. Each tool that needs arguments takes them by
 * position from what follows its option, and the configuration supplies channel settings or
 * fallbacks. In the probe, capturing and counting are separate: a loop pulls items from the
 * receiver and hands them to a tally, which keeps all the counts and is asked for its summary once
 * time is up.
 */
#include "app/tools.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "base/ctrlc.hpp"
#include "base/text.hpp"
#include "media/adec.hpp"
#include "media/aenc.hpp"
#include "media/scte.hpp"
#include "media/ts.hpp"
#include "ndi/testsrc.hpp"

namespace quorvel::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Flushed at every line, so that the step last announced is visible while the next one takes its
// time, hangs or brings the process down.
void say(std::ostream& err, const std::string& line) { err << line << '\n' << std::flush; }

// The options in their precedence.
constexpr std::pair<const char*, Tool> kOptions[] = {
    {"--list", Tool::List},
    {"--selftest", Tool::Selftest},
    {"--probe", Tool::Probe},
    {"--prove-delay", Tool::ProveDelay},
    {"--testsend", Tool::TestSend},
};

// The arguments after the first `option` (the program path is never one).
std::vector<std::string> after(const std::vector<std::string>& args, std::string_view option) {
  // Without this check, begin() + 1 would be invalid for an empty list.
  if (args.size() < 2) return {};
  const auto at = std::find(args.begin() + 1, args.end(), option);
  if (at == args.end()) return {};
  return {at + 1, args.end()};
}

// The first channel's record, or the default one for a document without.
config::ChannelConfig first_channel(const config::Config& config) {
  return config.channels.empty() ? config::ChannelConfig{} : config.channels.front();
}

// ---- self-test ----

constexpr std::uint32_t kTestWidth = 1280;
constexpr std::uint32_t kTestHeight = 720;

// 30 frames of a vertical ramp that moves 7 steps a frame; the bytes and the
// IDR pictures coded.
result::Status video_step(const config::VideoConfig& video, std::ostream& err) {
  say(err, "selftest: video encoder 1280x720@25 ...");
  auto enc = venc::VideoEncoder::make(kTestWidth, kTestHeight, 25, 1, video);
  if (!enc) return enc.error();
  // Planar 4:2:0 takes one and a half bytes a pixel: 1280 x 720 = 921,600 of luma and 460,800 of
  // chroma, together 1,382,400. The loop below rewrites only the luma rows; the chroma stays at
  // 128, which is neutral.
  std::vector<std::uint8_t> picture(std::size_t{kTestWidth} * kTestHeight * 3 / 2, 128);
  std::uint64_t bytes = 0, idr = 0;
  for (std::uint32_t n = 0; n < 30; ++n) {
    for (std::uint32_t r = 0; r < kTestHeight; ++r) {
      // The modulo wraps the ramp into a byte: row 10 of picture 3 gets 10 + 21 = 31, and row 250
      // of picture 1 gets 257 % 256 = 1.
      std::fill_n(picture.begin() + std::size_t{r} * kTestWidth, kTestWidth, static_cast<std::uint8_t>((r + 7 * n) % 256));
    }
    // The stamps are in 90 kHz ticks, 3,600 for each picture at 25 a second. Picture 27 is one
    // second and two pictures in: 324,000,000 + 90,000 + 7,200 = 324,097,200.
    const std::int64_t pts = 324'000'000 + std::int64_t{n / 25} * 90'000 + std::int64_t{n % 25} * 3'600;
    auto coded = enc->encode(picture, pts);
    if (!coded) return coded.error();
    // The encoder may take a picture and give none back yet. That is not an error, and it adds
    // nothing to the totals.
    if (!*coded) continue;
    bytes += (*coded)->bytes.size();
    if ((*coded)->key) ++idr;
  }
  say(err, fmt::format("selftest: video OK — 30 frames, {} bytes, {} IDR", bytes, idr));
  return result::ok();
}

// One second of a 40 ms tone block fed 25 times; the AAC frames it gives.
result::Status audio_step(const config::AudioConfig& audio, std::ostream& err) {
  say(err, "selftest: audio encoder 48 kHz stereo ...");
  auto enc = aenc::AacEncoder::make(48000, 2, audio.bitrate_kbps);
  if (!enc) return enc.error();
  // Interleaved stereo: 3,840 values are 1,920 for each channel, which is 40 ms at 48 kHz, so 25
  // pushes make the second.
  std::vector<std::int16_t> tone(3840);
  for (std::size_t k = 0; k < tone.size(); ++k) {
    // k / 2 is a whole-number division, so the left and right values of a pair share one phase and
    // both channels carry the same tone.
    const float v = std::sin(static_cast<float>(k / 2) * 0.1f) * 8000.0f;
    tone[k] = static_cast<std::int16_t>(std::clamp(std::trunc(v), -32768.0f, 32767.0f));
  }
  std::size_t frames = 0;
  for (int i = 0; i < 25; ++i) {
    auto out = enc->push(tone);
    if (!out) return out.error();
    // One push may complete several AAC frames or none, so the sizes are added up rather than the
    // pushes counted.
    frames += out->size();
  }
  say(err, fmt::format("selftest: audio OK — {} AAC frames from 1 s", frames));
  return result::ok();
}

// Ten grey pictures through an open NVENC session; the bytes it gave.
template <class Encoder>
std::uint64_t encode_grey(Encoder& enc, std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> grey(std::size_t{width} * height * 3 / 2, 128);
  std::uint64_t bytes = 0;
  for (std::int64_t k = 0; k < 10; ++k) {
    auto coded = enc.encode(grey, 90'000 + 3'600 * k);
    // A picture that fails or yields nothing is passed over, so the byte total is what tells how
    // much was really coded.
    if (coded && *coded) bytes += (*coded)->bytes.size();
  }
  return bytes;
}

// The CUDA, NVENC and NVDEC lines; they only report.
void gpu_steps(const SelftestLibraries& libs, std::ostream& err) {
  // Detection comes before the context is tried, so the log describes the GPU even when CUDA
  // cannot be used.
  say(err, fmt::format("selftest: GPU — {}", gpu::detect(libs.nvml, libs.nvenc_probe).summary()));
  codec::Gpu gpu(libs.drivers);
  const auto context = gpu.context();
  // The encoder and decoder sessions below are all made on this context, so without it there is
  // nothing left to try. Returning early does not fail the self-test.
  if (!context) {
    say(err, fmt::format("selftest: CUDA — {}", gpu.error().value_or("")));
    return;
  }
  say(err, fmt::format("selftest: CUDA context on {}", context->name()));
  // Each codec is tried by itself, and the decoder is tried even when the encoder could not be
  // opened, so one missing capability does not hide another.
  for (const auto& [hevc, codec_name] : {std::pair{false, "H.264"}, std::pair{true, "HEVC"}}) {
    auto enc = nv::enc::NvEncoder::make(context, kTestWidth, kTestHeight, 25, 1, hevc, 4000, 50, "high", false,
                                        libs.drivers.nvenc);
    if (!enc) {
      say(err, fmt::format("selftest: NVENC {}: {}", codec_name, enc.error().full()));
    } else {
      const std::uint64_t bytes = encode_grey(*enc, kTestWidth, kTestHeight);
      say(err, fmt::format("selftest: NVENC {} OK — 10 frames, {} bytes", codec_name, bytes));
    }
    auto dec = nv::dec::NvDecoder::make(context, hevc, libs.drivers.nvdec);
    say(err, dec ? fmt::format("selftest: NVDEC {} parser OK", codec_name)
                 : fmt::format("selftest: NVDEC {}: {}", codec_name, dec.error().full()));
  }
  // Field coding gets a session of its own, in H.264 at full 1920x1080. encode_grey still feeds
  // whole frames, 3,110,400 bytes each.
  auto field = nv::enc::NvEncoder::make(context, 1920, 1080, 25, 1, false, 8000, 50, "high", true, libs.drivers.nvenc);
  if (!field) {
    say(err, fmt::format("selftest: NVENC interlaced: {}", field.error().full()));
  } else {
    const std::uint64_t bytes = encode_grey(*field, 1920, 1080);
    say(err, fmt::format("selftest: NVENC H.264 INTERLACED (1080i25 field pictures) OK — 10 frames, {} bytes", bytes));
  }
}

// ---- probe ----

bool stamped(std::int64_t timecode) { return timecode > 0 && timecode < std::numeric_limits<std::int64_t>::max(); }

}  // namespace

std::optional<Tool> pick(const std::vector<std::string>& args) {
  // The table's order decides, not the command line's: "--probe --list" gives List.
  for (const auto& [option, tool] : kOptions) {
    if (args.size() > 1 && std::find(args.begin() + 1, args.end(), option) != args.end()) return tool;
  }
  return std::nullopt;
}

result::Status list_sources(const config::Config& config, std::ostream& out) {
  auto ndi = ndi::Ndi::load();
  if (!ndi) return ndi.error();
  std::vector<std::string> extra;
  for (const auto& channel : config.channels) {
    const auto ips = text::trim(channel.ndi.extra_ips);
    // Blank entries are left out so that the joined list has no empty items: "a", "" and "b"
    // become "a,b".
    if (!ips.empty()) extra.emplace_back(ips);
  }
  auto names = ndi->find_sources(3000, text::join(extra, ","));
  if (!names) return names.error();
  for (const auto& name : *names) out << name << '\n';
  out << std::flush;
  return result::ok();
}

// The steps fall into two kinds. A failure of the video encoder, the audio encoder or either
// software decoder ends the test with an error. The GPU, x265, libde265 and NDI steps only write a
// line, so a machine without them still passes.
result::Status selftest(const config::Config& config, std::ostream& err, const SelftestLibraries& libs) {
  const config::ChannelConfig channel = first_channel(config);
  if (auto s = video_step(channel.video, err); !s) return s;
  if (auto s = audio_step(channel.audio, err); !s) return s;

  ts::Muxer mux{ts::TsConfig{}};
  const std::uint8_t idr[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x01, 0x02, 0x03};
  const auto packets = mux.video(idr, 0, 0, true);
  say(err, fmt::format("selftest: mux OK — {} packets for a 1-NAL AU", packets.data.size() / ts::kPacketSize));

  auto h264 = vdec::VideoDecoder::make();
  if (!h264) return h264.error();
  auto aac = adec::AacDecoder::make();
  if (!aac) return aac.error();
  // Neither input holds a picture or sound to get back, so the results are dropped; the calls only
  // put the opened decoders to use once.
  const std::uint8_t delimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
  (void)h264->decode(delimiter);
  (void)aac->decode({});
  say(err, "selftest: decoders OK (OpenH264 + FDK AAC)");

  gpu_steps(libs, err);

  auto x265 = hevc_x265::X265Encoder::make(320, 180, 25, 1, 1000, 50, libs.x265);
  say(err, x265 ? std::string("selftest: x265 software HEVC encoder available")
                : fmt::format("selftest: x265: {}", x265.error().full()));
  auto de265 = hevc_de265::De265Decoder::make(libs.de265);
  say(err, de265 ? std::string("selftest: libde265 software HEVC decoder available")
                 : fmt::format("selftest: libde265: {}", de265.error().full()));

  say(err, "selftest: NDI runtime ...");
  auto ndi = ndi::Ndi::load();
  say(err, ndi ? std::string("selftest: NDI OK") : fmt::format("selftest: NDI NOT available: {}", ndi.error().full()));
  return result::ok();
}

void ProbeTally::take(const ndi::Captured& got, std::optional<std::string>& note, std::int64_t now_utc,
                      std::ostream& err) {
  if (std::holds_alternative<ndi::Nothing>(got)) {
    ++idle_;
    // The note belongs to the receiver and is passed by reference. It is printed at an idle
    // capture and then cleared, so the same note does not come up again at the next one.
    if (note) {
      say(err, fmt::format("probe: {}", *note));
      note.reset();
    }
  } else if (const auto* v = std::get_if<ndi::VideoFrame>(&got)) {
    ++video_;
    if (!first_video_) {
      first_video_ = fmt::format("{}x{} @ {}/{} {} {} ts {} tc {}", v->width, v->height, v->frame_rate_n,
                                 v->frame_rate_d, ndi::fourcc_str(v->fourcc),
                                 v->interlaced ? "interlaced" : "progressive", v->timestamp, v->timecode);
    }
    timecodes_.push(v->timecode, v->frame_rate_n, v->frame_rate_d);
    const auto counter = testsrc::read_counter(*v);
    // Pushed even when no counter could be read from the picture, so the tally also learns of
    // frames without one.
    counters_.push(counter);
    // The first frame and every 25th after it (1, 26, 51 ...) give a line, about one a second at
    // 25 frames a second. A timecode of zero or less, or the largest 64-bit value, counts as no
    // stamp. Both times are in units of 100 ns, so a difference of 12,500,000 prints as 1250 ms.
    // The 128-bit subtraction cannot overflow, whatever the sender put in the stamp.
    if (stamped(v->timecode) && video_ % 25 == 1) {
      say(err, fmt::format("probe: frame timecode age {:.0f} ms (delay through the chain){}",
                           static_cast<double>(static_cast<__int128>(now_utc) - v->timecode) / 10'000.0,
                           counter ? fmt::format(" · counter {}", *counter) : std::string()));
    }
  } else if (const auto* a = std::get_if<ndi::AudioFrame>(&got)) {
    ++audio_;
    if (!first_audio_) {
      // The samples of all channels are counted together: 3,200 values in 2 channels print as
      // 1,600. The max() keeps a frame that claims no channels from dividing by zero.
      first_audio_ = fmt::format("{} ch @ {} Hz, {} samples, ts {}", a->channels, a->sample_rate,
                                 a->samples.size() / std::max<std::uint32_t>(a->channels, 1), a->timestamp);
    }
  } else if (const auto* m = std::get_if<ndi::Metadata>(&got)) {
    ++documents_;
    // Other metadata counts as a document and nothing more. The cue is given the document's
    // number, which was raised just above and so starts at 1.
    if (auto message = scte::read_vanc_user_data(m->text)) {
      const auto cue = scte::Cue::from_104(scte::Source::ndi, std::move(*message), documents_);
      ++cues_;
      const std::string described = cue.describe();
      say(err, fmt::format("probe: SCTE cue #{} — {}", cues_, described));
      if (!first_cue_) first_cue_ = described;
    }
  } else {
    // Whatever is none of the kinds above is counted as an error, without a line of its own.
    ++errors_;
  }
}

std::vector<std::string> ProbeTally::summary() const {
  // Read-only, so it may be called at any point; a "-" stands for a kind of frame that was not
  // seen.
  return {
      fmt::format("probe: video {} ({}), audio {} ({}), idle {}, errors {}", video_, first_video_.value_or("-"), audio_,
                  first_audio_.value_or("-"), idle_, errors_),
      fmt::format("probe: timecode {}", timecodes_.summary()),
      fmt::format("probe: counter stripe {}", counters_.summary()),
      fmt::format("probe: metadata documents {}, SCTE cues {}{}", documents_, cues_,
                  first_cue_ ? fmt::format(" (first: {})", *first_cue_) : std::string()),
  };
}

result::Status probe(const config::Config& config, const std::vector<std::string>& args, std::ostream& err,
                     double seconds) {
  const auto rest = after(args, "--probe");
  // The argument after "--probe" wins, then the first channel's configured source; with neither,
  // the name is empty.
  const std::string source = !rest.empty()            ? rest.front()
                             : config.channels.empty() ? std::string()
                                                       : config.channels.front().ndi.source;
  const std::string receiver_name = config.channels.empty() ? "quorvel" : config.channels.front().ndi.receiver_name;
  auto ndi = ndi::Ndi::load();
  if (!ndi) return ndi.error();
  auto rx = ndi->receiver(source, receiver_name);
  if (!rx) return rx.error();
  say(err, fmt::format("probe: connected to '{}', capturing for {:.0f} s ...", source, seconds));
  ProbeTally tally;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // A steady clock keeps the length right when the system time is changed. The end is checked
  // between captures, so the last one may run a little past it.
  while (Clock::now() < until) {
    auto got = rx->capture(200);
    // A capture error ends the probe at once, without the summary lines.
    if (!got) return got.error();
    tally.take(*got, rx->rejected_audio, ndi::utc_100ns(), err);
  }
  for (const auto& line : tally.summary()) say(err, line);
  return result::ok();
}

double prove_seconds(const std::vector<std::string>& args) {
  constexpr double kDefault = 15.0;
  const auto rest = after(args, "--prove-delay");
  double seconds = kDefault;
  if (rest.size() >= 3) {
    const std::string& text = rest[2];
    double v = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The text must be a number to its last character: "20" gives 20, while "20s" keeps the
    // default of 15. NaN is turned away here because clamp would let it through.
    if (ec == std::errc() && end == text.data() + text.size() && !std::isnan(v)) seconds = v;
  }
  // The limits apply to any number given: "1" becomes 2 and "inf" becomes 3600.
  return std::clamp(seconds, 2.0, 3600.0);
}

result::Result<int> prove_delay(const std::vector<std::string>& args, std::ostream& err) {
  const auto rest = after(args, "--prove-delay");
  if (rest.size() < 2) return result::Error("usage: --prove-delay <ndi source in> <ndi source out> [seconds]");
  auto verdict = prove::prove_delay(rest[0], rest[1], prove_seconds(args), err);
  if (!verdict) return verdict.error();
  // Exit code 1 means that the measurement ran and its verdict was negative; one that could not be
  // made is an error instead.
  return *verdict ? 0 : 1;
}

result::Status testsend(const std::vector<std::string>& args, const std::atomic<bool>& stop, std::ostream& err) {
  const auto rest = after(args, "--testsend");
  if (rest.size() < 2) return result::Error("usage: --testsend <ndi name> test:WxH@RATE[p|i]");
  return prove::testsend(rest[0], rest[1], stop, err);
}

result::Result<int> run(Tool tool, const std::vector<std::string>& args, const config::Config& config) {
  result::Status done;
  switch (tool) {
    case Tool::List:
      done = list_sources(config, std::cout);
      break;
    case Tool::Selftest:
      done = selftest(config, std::cerr);
      break;
    case Tool::Probe:
      done = probe(config, args, std::cerr);
      break;
    case Tool::ProveDelay:
      // Returned directly, because its exit code carries the verdict; the other tools only succeed
      // or fail.
      return prove_delay(args, std::cerr);
    case Tool::TestSend: {
      // The flag comes before the watch that is given it, so it is destroyed after it. The watch
      // lasts for this case alone, while the sender runs.
      std::atomic<bool> stop{false};
      const ctrlc::Watch watch(stop);
      done = testsend(args, stop, std::cerr);
      break;
    }
  }
  if (!done) return done.error();
  return 0;
}

}  // namespace quorvel::tools
