/*
 * Runs one decoder channel and holds the time arithmetic its threads share. DecEngine::start opens
 * the NDI sender and the SRT receiver, then gives each thread its queue ends, so data flows one
 * way: payloads to "demux", then pictures, audio blocks and cues to the output threads. PCR
 * arrivals feed StreamClock, whose instants help to place the Timeline anchor, and later PTS
 * values are converted by their distance from that anchor. The threads meet only in the queues,
 * the stop flag, the taps, and the mutex-guarded timeline and status record. Stopping raises the
 * flag, ends the receiver, joins the threads and writes the final state last.
 */
#include "decoder/decoder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/record.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"
#include "base/text.hpp"

namespace quorvel::decoder {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatsPeriod = 500ms;

// Each round gathers its inputs first and takes the status mutex last, so the timeline and record
// locks are never nested here. A sleep cut short by the stop flag returns without another write.
void stats_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<srt_in::SharedStats> srt,
                  std::shared_ptr<SharedTimeline> timeline, std::shared_ptr<SharedDecStats> stats,
                  Clock::time_point started) {
  while (!stop->load()) {
    if (!stop::sleep_for(kStatsPeriod, *stop)) return;
    const srt_in::SrtRecvStats copy = srt->snapshot();
    double offset = 0.0;
    {
      std::lock_guard lock(timeline->mutex);
      offset = timeline->timeline.av_offset_ms();
    }
    std::lock_guard lock(stats->mutex);
    DecStats& s = stats->stats;
    s.srt = copy;
    s.av_offset_ms = offset;
    s.uptime_s = std::chrono::duration<double>(Clock::now() - started).count();
    // The tests run from the earliest stage to the latest and the first match wins: a lost SRT
    // connection shows "waiting for SRT" even when frames_out is already 5000.
    if (!copy.connected)
      s.state = kWaitingSrt;
    else if (s.ts.video_pid == 0)
      s.state = kNoProgram;
    else if (s.frames_out == 0)
      s.state = kDecoding;
    else
      s.state = kRunning;
  }
}

}  // namespace

// ---- DecStats ----

void DecStats::log(std::string_view message) { status::append_log(log_lines, message); }

bool DecStats::recent_log_has(std::string_view needle, std::size_t lines) const {
  return status::log_has(log_lines, needle, lines);
}

void DecStats::reset() {
  // The counters themselves stay untouched, because the demux thread overwrites several of them
  // with its own running totals and would undo a zeroing at its next copy. Only display()
  // subtracts the baseline.
  baseline = status::baseline_of(*this);
  log("stats reset");
}

DecStats DecStats::display() const {
  return status::display_of(*this, [](DecStats& out, const DecStats& b) {
    using status::less_base;
    // Only running totals belong in this list: with frames_out at 1200 on reset and 1500 now, 300
    // is shown. Momentary values such as ts_mbps or decode_ms have no meaningful difference. A new
    // counter left out here would keep counting from the start.
    less_base(out, b, &DecStats::ts_packets, &DecStats::cc_errors, &DecStats::pcr_count, &DecStats::frames_decoded,
              &DecStats::frames_out, &DecStats::frames_late, &DecStats::frames_dropped, &DecStats::audio_frames,
              &DecStats::scte_sections, &DecStats::scte_bad, &DecStats::scte_emitted);
    using S = srt_in::SrtRecvStats;
    less_base(out.srt, b.srt, &S::packets_received, &S::packets_lost, &S::packets_dropped, &S::packets_retransmitted,
              &S::bytes, &S::reconnects);
  });
}

const record::Table<DecStats>& record_table(const DecStats*) {
  using R = DecStats;
  using record::field;
  // The table is built on the first call and shared afterwards. The function's pointer parameter
  // is never read; its type alone selects this overload.
  static const record::Table<R> table{"DecStats", {
      field("state", &R::state),
      field("uptime_s", &R::uptime_s),
      field("srt", &R::srt),
      field("ts", &R::ts),
      field("ts_packets", &R::ts_packets),
      field("ts_mbps", &R::ts_mbps),
      field("cc_errors", &R::cc_errors),
      field("pcr_count", &R::pcr_count),
      field("decoder_name", &R::decoder_name),
      field("scan", &R::scan),
      field("width", &R::width),
      field("height", &R::height),
      field("fps_out", &R::fps_out),
      field("frames_decoded", &R::frames_decoded),
      field("decode_ms", &R::decode_ms),
      field("frames_out", &R::frames_out),
      field("frames_late", &R::frames_late),
      field("frames_dropped", &R::frames_dropped),
      field("video_buffer_ms", &R::video_buffer_ms),
      field("audio_rate", &R::audio_rate),
      field("audio_channels", &R::audio_channels),
      field("audio_frames", &R::audio_frames),
      field("meter", &R::meter),
      field("audio_peak_hold", &R::audio_peak_hold),
      field("av_offset_ms", &R::av_offset_ms),
      field("ndi_name", &R::ndi_name),
      field("timecode", &R::timecode),
      field("log", &R::log_lines),
      field("scte_pid", &R::scte_pid),
      field("scte_sections", &R::scte_sections),
      field("scte_bad", &R::scte_bad),
      field("scte_emitted", &R::scte_emitted),
      field("scte_last", &R::scte_last),
  }};
  return table;
}

// ---- Queues and timestamps ----

namespace {
constexpr std::size_t kLeadMs = std::chrono::milliseconds(kStreamLead).count();

// The 90 kHz ticks from `from` to `to` on the 33-bit clock, the shorter way
// round its wrap (negative when `to` lies before).
std::int64_t ticks_between(std::uint64_t from, std::uint64_t to) {
  constexpr std::int64_t k33 = std::int64_t{1} << 33;
  // Both times are reduced to 33 bits first, so extended PTS values can be compared with raw PCRs.
  // From 8589934000 to 408 the difference is -8589933592; adding 2^33 gives 1000 ticks forward.
  // The opposite direction gives 8589933592, which is over half the range and becomes -1000.
  std::int64_t ticks = static_cast<std::int64_t>(to % static_cast<std::uint64_t>(k33)) -
                       static_cast<std::int64_t>(from % static_cast<std::uint64_t>(k33));
  ticks = ((ticks % k33) + k33) % k33;
  return ticks >= k33 / 2 ? ticks - k33 : ticks;
}
}  // namespace

std::size_t video_queue_capacity(std::uint32_t output_delay_ms) {
  // Rounds up to whole pictures and adds 8 spare: a 500 ms delay plus the 1000 ms lead gives 90
  // pictures, so 98 places.
  const std::size_t held = ((std::size_t{output_delay_ms} + kLeadMs) * 60 + 999) / 1000;
  return std::max(kVideoQueue, held + 8);
}

std::size_t audio_queue_capacity(std::uint32_t output_delay_ms) {
  // 96 kHz over 1024 samples is 93.75 blocks a second, taken as 94. A 500 ms delay gives 141
  // blocks, so 157 places with the spare 16.
  const std::size_t held = ((std::size_t{output_delay_ms} + kLeadMs) * 94 + 999) / 1000;
  return std::max(kAudioQueue, held + 16);
}

Rate rate_from_step(std::uint64_t d) {
  switch (d) {
    case 1500: return {60, 1};
    // A 60000/1001 picture lasts 1501.5 ticks, so whole-tick timestamps alternate between these
    // two steps.
    case 1501:
    case 1502: return {60000, 1001};
    case 1800: return {50, 1};
    case 3000: return {30, 1};
    case 3003: return {30000, 1001};
    case 3600: return {25, 1};
    // Other steps give a whole rate, rounded down: 3750 ticks become 24/1. The max keeps a zero
    // step from dividing by zero.
    default: return {static_cast<std::uint32_t>(90000 / std::max<std::uint64_t>(d, 1)), 1};
  }
}

bool timecode_from_pts(std::string_view word) { return text::ascii_lower(text::trim(word)) == "pts"; }

// ---- Timeline ----

std::int64_t system_time_100ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? ns / 100 : 0;
}

void StreamClock::pcr(std::uint64_t base_90k, Clock::time_point arrived) {
  if (!tie_) tie_ = Mark{base_90k, arrived, 0};
  const std::int64_t ticks = ticks_between(tie_->base, base_90k);
  const std::int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - tie_->arrived).count();
  // The offset is how much later this PCR came than the tie predicts: 90000 ticks on but 1.03 s
  // later gives 30 ms. Network delay only adds to it, so the smallest offset is the best estimate
  // of the clock.
  Mark m{base_90k, arrived, since - ticks * 1'000'000 / 90};
  // This must run before the mark joins the queue, as offsets from two timelines cannot be
  // compared. It also renews the tie after about 13 hours, when ticks_between turns negative at
  // half the 33-bit range and the offset leaps.
  if (!marks_.empty() && std::abs(m.offset_ns - marks_.front().offset_ns) > 1'000'000'000) {
    marks_.clear();
    tie_ = Mark{base_90k, arrived, 0};
    m.offset_ns = 0;
  }
  while (!marks_.empty() && marks_.back().offset_ns >= m.offset_ns) marks_.pop_back();
  // Marks at the back with an equal or larger offset were just removed, since this one is newer
  // and no worse. That keeps the minimum in front without a search. The expiry that follows spares
  // the last mark, so at() still answers after a long gap in PCRs.
  marks_.push_back(m);
  while (marks_.size() > 1 && arrived - marks_.front().arrived > std::chrono::seconds(2)) marks_.pop_front();
}

std::optional<Clock::time_point> StreamClock::at(std::uint64_t time_90k) const {
  if (marks_.empty()) return std::nullopt;
  const Mark& m = marks_.front();
  return m.arrived + std::chrono::nanoseconds(ticks_between(m.base, time_90k) * 1'000'000 / 90);
}

void Timeline::anchor_at(std::uint64_t pts, Clock::duration delay, Clock::time_point now,
                         std::optional<Clock::time_point> stream_at) {
  Clock::time_point from = now;
  // An instant already past counts as now, and one too far ahead is cut to kStreamLead. With a 500
  // ms delay and a stream time 200 ms ahead, the anchor lies 700 ms from now and its timecode
  // 7,000,000 units past the system time.
  if (stream_at) from = std::clamp(*stream_at, now, now + Clock::duration(kStreamLead));
  anchor = from + delay;
  anchor_pts = pts;
  anchor_tc = system_time_100ns() +
              std::chrono::duration_cast<std::chrono::nanoseconds>(from - now + delay).count() / 100;
}

Clock::time_point Timeline::due(std::uint64_t pts, Clock::duration delay, Clock::time_point now,
                                std::optional<Clock::time_point> stream_at) {
  if (!anchor) anchor_at(pts, delay, now, stream_at);
  // The distance is taken as larger minus smaller because the values are unsigned, and scaled in
  // 128 bits because ticks times 10^9 can exceed 64. 3003 ticks give 33,366,666 ns. Each result is
  // counted from the anchor, so rounding does not add up.
  const std::uint64_t ticks = pts >= anchor_pts ? pts - anchor_pts : anchor_pts - pts;
  const unsigned __int128 ns128 = static_cast<unsigned __int128>(ticks) * 1'000'000'000u / 90'000u;
  constexpr auto kMax = static_cast<unsigned __int128>(INT64_MAX);
  const std::int64_t ns = static_cast<std::int64_t>(std::min(ns128, kMax));
  const std::int64_t base = anchor->time_since_epoch().count();
  if (pts >= anchor_pts) {
    // A PTS too far ahead to represent saturates to the latest instant instead of wrapping into
    // the past.
    if (ns > INT64_MAX - base) return Clock::time_point::max();
    return *anchor + std::chrono::nanoseconds(ns);
  }
  if (base < INT64_MIN + ns) return *anchor;  // cannot be represented
  return *anchor - std::chrono::nanoseconds(ns);
}

std::int64_t Timeline::timecode(std::uint64_t pts, Clock::duration delay, Clock::time_point now,
                                std::optional<Clock::time_point> stream_at) {
  if (!anchor) {
    anchor_at(pts, delay, now, stream_at);
    return anchor_tc;
  }
  // The unsigned difference read as signed is negative for a PTS before the anchor, so such a unit
  // gets an earlier timecode.
  const auto diff = static_cast<std::int64_t>(pts - anchor_pts);
  return anchor_tc + static_cast<std::int64_t>(static_cast<__int128>(diff) * 10'000'000 / 90'000);
}

double Timeline::av_offset_ms() const {
  if (!video_at || !audio_at) return 0.0;
  // Converted before subtracting, since an unsigned difference would wrap when the audio is ahead.
  // With video 9000 ticks (100 ms) after the audio but sent only 80 ms after it, the result is
  // +20: the picture went out 20 ms early.
  const double pts_ms = (static_cast<double>(video_pts) - static_cast<double>(audio_pts)) / 90.0;
  const double at_ms = std::chrono::duration<double, std::milli>(*video_at - *audio_at).count();
  return pts_ms - at_ms;
}

// ---- The engine ----

result::Result<std::unique_ptr<DecEngine>> DecEngine::start(const config::DecoderConfig& cfg, const ndi::Ndi& ndi,
                                                            std::shared_ptr<SharedDecStats> stats,
                                                            std::shared_ptr<preview::Preview> preview,
                                                            const config::ScteConfig& scte) {
  std::unique_ptr<DecEngine> engine(new DecEngine());
  engine->stop_ = std::make_shared<std::atomic<bool>>(false);
  engine->started_ = Clock::now();
  engine->stats_ = stats;
  {
    std::lock_guard lock(stats->mutex);
    // Replacing the whole record before any thread starts also clears the previous run's log and
    // reset baseline, while the shared cell stays the same for its readers.
    stats->stats = DecStats{};
    DecStats& s = stats->stats;
    s.state = kStarting;
    s.ndi_name = cfg.ndi_name;
    s.timecode = cfg.timecode;
    s.log(fmt::format("start: srt {} {}:{} → NDI \"{}\" (timecode {})", cfg.srt.mode, cfg.srt.host,
                           cfg.srt.port, cfg.ndi_name, cfg.timecode));
  }
  const bool use_pts = timecode_from_pts(cfg.timecode);

  auto sender = ndi.sender(cfg.ndi_name);
  if (!sender) {
    engine->stopped_ = true;  // nothing runs: the record keeps "starting"
    return sender.error();
  }

  auto [payload_tx, payload_rx] = chan::bounded<srt_in::Payload>(srt_in::kQueueCapacity);
  auto receiver = srt_in::SrtReceiver::start(cfg.srt, std::move(payload_tx));
  if (!receiver) {
    engine->stopped_ = true;
    return receiver.error();
  }
  // The engine owns the receiver from here on, so a later failure can end it through stop().
  engine->srt_ = std::move(*receiver);
  auto srt_stats = engine->srt_->stats();

  auto [video_tx, video_rx] = chan::bounded<VFrame>(video_queue_capacity(cfg.output_delay_ms));
  auto [audio_tx, audio_rx] = chan::bounded<ABlock>(audio_queue_capacity(cfg.output_delay_ms));
  auto [cue_tx, cue_rx] = chan::bounded<QueuedCue>(kCueQueue);
  auto timeline = std::make_shared<SharedTimeline>();
  engine->taps_ = std::make_shared<delay::Taps>();

  // Both output threads get a copy of these arguments, and the shared pointers in them lead to one
  // timeline, so picture and sound use the same anchor.
  OutArgs out;
  out.stop = engine->stop_;
  out.stats = stats;
  out.delay = std::chrono::milliseconds(cfg.output_delay_ms);
  out.sender = *sender;
  out.timeline = timeline;
  out.taps = engine->taps_;
  out.use_pts = use_pts;

  DemuxArgs dm;
  dm.stop = engine->stop_;
  dm.stats = stats;
  dm.payloads = std::move(payload_rx);
  dm.video = std::move(video_tx);
  dm.audio = std::move(audio_tx);
  dm.cues = std::move(cue_tx);
  dm.hw = cfg.hw;
  dm.scte = scte;
  dm.decode_audio = cfg.audio;

  // On a failure below, the stop flag ends what already runs.
  auto abandon = [&](result::Error error) -> result::Result<std::unique_ptr<DecEngine>> {
    // Unlike the two early failures above, this joins the threads already started and leaves the
    // record at "stopped".
    engine->stop();
    return error;
  };
  auto demux = thread::spawn("demux", [dm = std::move(dm)]() mutable { demux_thread(std::move(dm)); });
  if (!demux) return abandon(demux.error());
  // Stored before the next spawn so that abandon can join it; destroying a std::thread that is
  // still joinable ends the process.
  engine->threads_.push_back(std::move(*demux));
  auto vout = thread::spawn("vout", [out, frames = std::move(video_rx), cues = std::move(cue_rx), scte,
                             preview = std::move(preview)]() mutable {
    video_out_thread(out, std::move(frames), std::move(cues), scte, preview);
  });
  if (!vout) return abandon(vout.error());
  engine->threads_.push_back(std::move(*vout));
  auto aout = thread::spawn("aout", [out, blocks = std::move(audio_rx)]() mutable {
    audio_out_thread(out, std::move(blocks));
  });
  if (!aout) return abandon(aout.error());
  engine->threads_.push_back(std::move(*aout));
  auto dstats = thread::spawn("dstats", [stop = engine->stop_, srt_stats, timeline, stats, started = engine->started_] {
    stats_thread(stop, srt_stats, timeline, stats, started);
  });
  if (!dstats) return abandon(dstats.error());
  engine->threads_.push_back(std::move(*dstats));
  return engine;
}

void DecEngine::request_stop() {
  // The stopped_ flag stays false here, so the later stop() still does its joins.
  if (stopped_) return;
  stop_->store(true);
  if (srt_) srt_->request_stop();
}

void DecEngine::stop() {
  if (stopped_) return;
  // Set first, so the destructor's call after an explicit stop does nothing. The engine's own
  // threads must not call this, as a thread cannot join itself.
  stopped_ = true;
  stop_->store(true);
  if (srt_) {
    srt_->stop();
    srt_.reset();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Locked only after the joins: the threads take this mutex too, so holding it while joining
  // could deadlock, and "dstats" could otherwise overwrite the final state.
  std::lock_guard lock(stats_->mutex);
  stats_->stats.state = kStopped;
  stats_->stats.log(
      fmt::format("stopped after {:.0f} s", std::chrono::duration<double>(Clock::now() - started_).count()));
}

DecEngine::~DecEngine() { stop(); }

delay::Feed DecEngine::tap() { return taps_->add(); }

}  // namespace quorvel::decoder
