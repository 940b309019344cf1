/*
 * Builds one encoder run as a chain of threads and takes it down again. Captured pictures and
 * audio blocks pass through bounded queues to the video and audio encoder threads, whose packets
 * meet in one queue that the pacer drains into the SRT sender. A further thread samples the pacer
 * and the sender twice a second for the status record. The threads share a stop flag, the record
 * under its mutex, a clock and a sync state. `Engine::start` creates the sender before the
 * threads; `halt` raises the flag, joins the threads and only then stops the sender.
 */
#include "encoder/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/prio.hpp"
#include "base/record.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "media/codec.hpp"

namespace quorvel::engine {

// ---- Stats ----

void Stats::log(std::string_view message) { status::append_log(log_lines, message); }

// The counters themselves run on; the baseline kept here is what `display` takes off them. A
// counter at 500 on reset shows 20 once it has reached 520.
void Stats::reset() {
  baseline = status::baseline_of(*this);
  ++loudness_reset_seq;
  const double gr = 0.0;
  loudness = audio_proc::Loudness{};
  loudness.gain_reduction_db = gr;
  log("stats reset");
}

// Works on a copy, so the running record keeps its totals. Only counters that grow belong in these
// lists; levels and rates such as `fps_in` are shown as they are. The nested pacer and SRT records
// need lists of their own.
Stats Stats::display() const {
  return status::display_of(*this, [](Stats& out, const Stats& b) {
    using status::less_base;
    less_base(out, b, &Stats::frames_in, &Stats::video_dropped, &Stats::audio_blocks_in, &Stats::audio_dropped,
              &Stats::keyframes, &Stats::aac_frames, &Stats::silence_inserted_ms, &Stats::audio_trimmed_ms,
              &Stats::genlock_repeats, &Stats::genlock_drops, &Stats::scte_sections, &Stats::scte_nulls);
    using P = pacer::PacerStats;
    less_base(out.pacer, b.pacer, &P::late_units, &P::dropped_units, &P::pcr_count, &P::link_dropped_groups,
              &P::clock_reanchors, &P::clock_steps);
    using S = srt_out::SrtStats;
    less_base(out.srt, b.srt, &S::packets_sent, &S::packets_lost, &S::packets_retransmitted, &S::packets_dropped,
              &S::reconnects, &S::bytes_sent);
  });
}

const record::Table<Stats>& record_table(const Stats*) {
  using R = Stats;
  using record::field;
  // Built once, on the first call. The key is the outward name of a field and need not match the
  // member: `log_lines` appears as "log".
  static const record::Table<R> table{"Stats",
                                      {
                                          field("state", &R::state),
                                          field("uptime_s", &R::uptime_s),
                                          field("ndi_connected", &R::ndi_connected),
                                          field("width", &R::width),
                                          field("height", &R::height),
                                          field("fps_n", &R::fps_n),
                                          field("fps_d", &R::fps_d),
                                          field("source_format", &R::source_format),
                                          field("source_scan", &R::source_scan),
                                          field("fps_in", &R::fps_in),
                                          field("frames_in", &R::frames_in),
                                          field("video_dropped", &R::video_dropped),
                                          field("audio_rate", &R::audio_rate),
                                          field("audio_channels", &R::audio_channels),
                                          field("audio_blocks_in", &R::audio_blocks_in),
                                          field("audio_dropped", &R::audio_dropped),
                                          field("audio_peak_dbfs", &R::audio_peak_dbfs),
                                          field("meter", &R::meter),
                                          field("audio_peak_hold", &R::audio_peak_hold),
                                          field("encoder_name", &R::encoder_name),
                                          field("fps_out", &R::fps_out),
                                          field("encode_ms", &R::encode_ms),
                                          field("video_kbps", &R::video_kbps),
                                          field("keyframes", &R::keyframes),
                                          field("audio_kbps", &R::audio_kbps),
                                          field("aac_frames", &R::aac_frames),
                                          field("loudness", &R::loudness),
                                          field("audio_processing", &R::audio_processing),
                                          field("loudness_reset_seq", &R::loudness_reset_seq),
                                          field("video_clock_s", &R::video_clock_s),
                                          field("audio_clock_s", &R::audio_clock_s),
                                          field("av_offset_ms", &R::av_offset_ms),
                                          field("silence_inserted_ms", &R::silence_inserted_ms),
                                          field("audio_trimmed_ms", &R::audio_trimmed_ms),
                                          field("clock_reference", &R::clock_reference),
                                          field("clock_locked", &R::clock_locked),
                                          field("source_drift_ppm", &R::source_drift_ppm),
                                          field("genlock_repeats", &R::genlock_repeats),
                                          field("genlock_drops", &R::genlock_drops),
                                          field("ref_vs_host_ppm", &R::ref_vs_host_ppm),
                                          field("scte_pid", &R::scte_pid),
                                          field("scte_sections", &R::scte_sections),
                                          field("scte_nulls", &R::scte_nulls),
                                          field("scte_last", &R::scte_last),
                                          field("pacer", &R::pacer),
                                          field("srt", &R::srt),
                                          field("log", &R::log_lines),
                                      },
                                      record::Forms::object_only};
  return table;
}

// ---- content time and the cue rail ----

std::uint64_t content_90k(std::uint64_t n, std::int64_t fps_n, std::int64_t fps_d) {
  // Rates below 1, zero included, become 1, so the divisions below cannot fail.
  const std::uint64_t N = fps_n >= 2 ? static_cast<std::uint64_t>(fps_n) : 1;
  const std::uint64_t D = fps_d >= 2 ? static_cast<std::uint64_t>(fps_d) : 1;
  // The time is worked out afresh from the picture number, so rounding does not build up: at
  // 24000/1001, picture 1 lies 3753 ticks after the origin (3753.75 cut) and picture 4 exactly
  // 15015. Splitting off whole multiples of N keeps the products small.
  return kContentOrigin + (n / N) * D * 90000 + ((n % N) * D * 90000) / N;
}

// Returns the description of the last cue that was muxed, or nothing; splice nulls do not count as
// one. A cue that yields no section or no packets is skipped and the rest still go out.
std::optional<std::string> ScteRail::on_cues(std::vector<scte::Cue>& cues, ts::Muxer& muxer,
                                             const chan::Sender<ts::Packets>& packets, std::uint64_t pts) {
  if (!cfg.enabled || !cfg.emit_to_srt) return std::nullopt;
  std::optional<std::string> last;
  for (const auto& cue : cues) {
    const auto section = cue.to_section(pts, 0, cfg.tier);
    if (!section) continue;
    auto batch = muxer.scte35(*section, pts);
    if (!batch) continue;
    (void)packets.try_send(std::move(*batch));
    // The result of the offer is not looked at, so this counts cues muxed, whether or not the
    // queue had room.
    ++sections;
    last_pts = pts;
    last = cue.describe();
  }
  if (cfg.null_interval_ms != 0) {
    // A `pts` behind the last one counts as no time passed; the unsigned difference would
    // otherwise wrap and send a null at once.
    const std::uint64_t since = pts > last_pts ? pts - last_pts : 0;
    // One millisecond is 90 ticks, so an interval of 5000 ms is 450000. A `last_pts` of 0 means
    // nothing has gone out yet, and the first null goes at once. Real cues also move `last_pts`,
    // so nulls only fill the quiet stretches.
    if (last_pts == 0 || since >= static_cast<std::uint64_t>(cfg.null_interval_ms) * 90) {
      // Set before muxing, so a null that fails to mux is tried again only after a full interval.
      last_pts = pts;
      const auto section = scte::encode_splice_null(0, cfg.tier);
      if (auto batch = muxer.scte35(section, pts)) {
        (void)packets.try_send(std::move(*batch));
        ++nulls;
      }
    }
  }
  return last;
}

ts::TsConfig ts_config(const config::EncoderSettings& s) {
  ts::TsConfig cfg;
  cfg.service_name = s.ts.service_name;
  cfg.provider_name = s.ts.provider_name;
  cfg.pmt_pid = s.ts.pmt_pid;
  cfg.video_pid = s.ts.video_pid;
  // An empty PID stands for a stream that is not carried.
  cfg.audio_pid = s.audio.enabled ? std::optional<std::uint16_t>(s.ts.audio_pid) : std::nullopt;
  // The condition is the one `ScteRail::on_cues` tests; the two must agree, or sections would be
  // made for a PID the configuration lacks.
  cfg.scte35_pid = s.scte.enabled && s.scte.emit_to_srt ? std::optional<std::uint16_t>(s.scte.pid) : std::nullopt;
  cfg.program_number = s.ts.service_id;
  cfg.transport_stream_id = 1;
  const auto codec = codec::Codec::parse(s.video.codec);
  // A codec name that does not parse is announced as H.264.
  cfg.video_stream_type = codec && codec->kind == codec::Codec::hevc ? ts::kStreamTypeHevc : ts::kStreamTypeH264;
  return cfg;
}

void stats_thread(const Shared& shared, std::shared_ptr<pacer::SharedStats> pacer,
                  std::shared_ptr<srt_out::SharedStats> srt, std::chrono::steady_clock::time_point started) {
  clock::DriftMeter drift;
  std::string srt_error;  // the sender's error last written to the event log
  // The connection last named in the event log, by the reconnect count it
  // came up with (each loss counts one, so every new connection differs).
  std::optional<std::uint64_t> named;
  while (!shared.stop->load()) {
    // A stop during the wait ends the thread without a last sample.
    if (!stop::sleep_for(std::chrono::milliseconds(500), *shared.stop)) return;
    // The snapshots are taken before the record's mutex, which is then held only for the
    // comparison and the copying.
    const auto pacer_copy = pacer->snapshot();
    const auto srt_copy = srt->snapshot();
    const double ppm = drift.sample();
    {
      std::lock_guard lock(shared.stats->mutex);
      Stats& s = shared.stats->stats;
      // Each new reason the output cannot connect is said once (a port in
      // use, a refused passphrase), again after a connection came up.
      if (srt_copy.connected) {
        srt_error.clear();
        // `named` starts empty, so the first connection is logged even at a reconnect count of 0.
        // While the count stays the same, later passes say nothing.
        if (named != srt_copy.reconnects) {
          named = srt_copy.reconnects;
          s.log("srt: connected · " + srt_copy.peer);
        }
      } else if (!srt_copy.last_error.empty() && srt_copy.last_error != srt_error) {
        srt_error = srt_copy.last_error;
        s.log("srt: " + srt_error);
      }
      s.pacer = pacer_copy;
      s.srt = srt_copy;
      s.ref_vs_host_ppm = ppm;
      s.uptime_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // A missing source outranks a missing connection: without NDI the state is waiting, whatever
      // SRT does.
      s.state = s.ndi_connected ? (srt_copy.connected ? kRunning : kNoSrt) : kWaitingNdi;
    }
  }
}

// ---- Engine ----

std::size_t capture_queue_pictures(std::int32_t fps_n, std::int32_t fps_d) {
  constexpr std::size_t kFewest = 4;
  // An unknown or invalid rate gets the smallest queue, and the division below never sees a zero.
  if (fps_n < 1 || fps_d < 1) return kFewest;
  const auto span_ms = static_cast<std::uint64_t>(kCaptureQueueSpan.count());
  const std::uint64_t per = std::uint64_t{1000} * static_cast<std::uint64_t>(fps_d);
  // Rounds up, so the queue covers at least the whole span. If the span were 200 ms, 30000/1001
  // would give 5.994 and so 6 pictures, and 50/1 exactly 10.
  const std::uint64_t pictures = (span_ms * static_cast<std::uint64_t>(fps_n) + per - 1) / per;
  // `kCaptureQueueMax` must not be below `kFewest`, as the clamp needs ordered limits. It is also
  // the capacity the channel is built with.
  return std::clamp<std::size_t>(pictures, kFewest, kCaptureQueueMax);
}

bool offer_picture(const chan::Sender<ndi::VideoFrame>& video, ndi::VideoFrame& frame) {
  // The capture thread is the queue's one producer: what it counts here
  // only shrinks before the offer.
  if (video.size() >= capture_queue_pictures(frame.frame_rate_n, frame.frame_rate_d)) return false;
  return video.try_send_from(frame);
}

result::Result<std::unique_ptr<Engine>> Engine::start(config::EncoderSettings settings, std::optional<ndi::Ndi> ndi,
                                                      SharedStats stats, std::shared_ptr<preview::Preview> preview,
                                                      std::optional<delay::Feed> tap, Spawn spawn) {
  std::unique_ptr<Engine> engine(new Engine());
  // The flag, the start time and the record are set before the first early return, because
  // destroying a half-built engine runs `stop`, which uses all three.
  engine->stop_ = std::make_shared<std::atomic<bool>>(false);
  engine->started_ = std::chrono::steady_clock::now();
  engine->stats_ = stats;
  {
    std::lock_guard lock(stats->mutex);
    // The record outlives a single run, so the previous run's counters, baseline and log are
    // cleared here.
    stats->stats = Stats{};
    stats->stats.state = kStarting;
    stats->stats.log(fmt::format("start: {} → srt {} {}:{}", settings.ndi.source, settings.srt.mode,
                                 settings.srt.host, settings.srt.port));
    stats->stats.log(fmt::format("scheduling: {}", prio::report()));
  }

  // The pacer marks where a joining receiver starts (the tables, then the
  // key frame it asked for).
  auto sender = srt_out::SrtSender::start(settings.srt, srt_out::Start::AtMark);
  if (!sender) return sender.error();
  // The sender comes before the threads because the shared state takes its connections and the
  // pacer's sink takes its link.
  engine->srt_ = std::move(*sender);
  stats->log(fmt::format("scheduling: srt {}, inherited by libsrt's connection threads", engine->srt_->sched()));

  // Each muxer below is built from this one configuration, so their PIDs agree, while no two
  // threads work on the same muxer.
  const ts::TsConfig tscfg = ts_config(settings);
  // Thread bodies copy this struct. The flag, record, clock and sync state are held by pointer and
  // so stay common; the settings are a snapshot, and later audio changes come through the settings
  // queue.
  Shared shared{engine->stop_, stats, std::make_shared<clock::SharedClock>(settings.clock.reference),
                std::make_shared<SharedSync>(), settings,
                // The capture queue, the picture being encoded, the one being
                // filled and a spare; a tap's pictures come from the delay's
                // pool and go back there.
                tap ? tap->pictures : std::make_shared<pool::Buffers>(kCaptureQueueMax + 3),
                engine->srt_->connections()};
  const bool scte_out = settings.scte.enabled && settings.scte.emit_to_srt;
  {
    std::lock_guard lock(stats->mutex);
    Stats& s = stats->stats;
    s.clock_reference = text::ascii_lower(clock::name(settings.clock.reference));
    s.clock_locked = settings.clock.lock_output;
    s.scte_pid = scte_out ? settings.scte.pid : 0;
    if (scte_out) {
      const std::string nulls = settings.scte.null_interval_ms != 0
                                    ? fmt::format(", splice_null every {} ms", settings.scte.null_interval_ms)
                                    : std::string();
      s.log(fmt::format("SCTE-35: PID {} (stream type 0x86, CUEI registration){}", settings.scte.pid, nulls));
    }
  }

  auto [settings_tx, settings_rx] = chan::unbounded<audio_proc::AudioProcessingConfig>();
  // Video and audio packets share this queue on their way to the pacer.
  auto [packet_tx, packet_rx] = chan::bounded<ts::Packets>(512);
  auto [video_tx, video_rx] = chan::bounded<ndi::VideoFrame>(kCaptureQueueMax);
  auto [audio_tx, audio_rx] = chan::bounded<ndi::AudioFrame>(64);
  engine->audio_tx_ = std::move(settings_tx);

  // A thread that cannot be started stops everything started before it.
  auto launch = [&](const std::string& name, std::function<void()> body) -> result::Status {
    auto thread = spawn(name, std::move(body));
    if (!thread) {
      // This joins the threads already running and stops the sender. `stopped_` then makes the
      // destructor's `stop` return at once. The threads must therefore notice the stop flag by
      // themselves, or the join would hang.
      engine->halt();
      engine->stopped_ = true;
      return thread.error();
    }
    engine->threads_.push_back(std::move(*thread));
    return result::ok();
  };

  // Queue ends move into the thread bodies; shared_ptr holders keep the
  // lambdas copyable for std::function.
  auto vtx = std::make_shared<chan::Sender<ndi::VideoFrame>>(std::move(video_tx));
  auto atx = std::make_shared<chan::Sender<ndi::AudioFrame>>(std::move(audio_tx));
  auto tap_holder = std::make_shared<std::optional<delay::Feed>>(std::move(tap));
  if (auto s = launch("ndi",
                      [shared, vtx, atx, tap_holder, preview, ndi] {
                        // The holders are emptied here, so a body can run only once.
                        capture_thread(shared, std::move(*vtx), std::move(*atx), std::move(*tap_holder), preview,
                                       ndi);
                      });
      !s)
    return s.error();

  auto vrx = std::make_shared<chan::Receiver<ndi::VideoFrame>>(std::move(video_rx));
  // Copied, not moved, because the audio encoder needs a sending end too.
  auto venc_tx = std::make_shared<chan::Sender<ts::Packets>>(packet_tx);
  if (auto s = launch("venc",
                      [shared, vrx, venc_tx, tscfg] {
                        video_thread(shared, std::move(*vrx), std::move(*venc_tx), ts::Muxer(tscfg));
                      });
      !s)
    return s.error();

  if (settings.audio.enabled) {
    auto arx = std::make_shared<chan::Receiver<ndi::AudioFrame>>(std::move(audio_rx));
    auto aenc_tx = std::make_shared<chan::Sender<ts::Packets>>(packet_tx);
    auto srx = std::make_shared<chan::Receiver<audio_proc::AudioProcessingConfig>>(std::move(settings_rx));
    if (auto s = launch("aenc",
                        [shared, arx, aenc_tx, srx, tscfg] {
                          audio_thread(shared, std::move(*arx), std::move(*aenc_tx), ts::Muxer(tscfg),
                                       std::move(*srx));
                        });
        !s)
      return s.error();
  } else {
    // Nobody reads these queues when audio is off. Closing them keeps audio blocks from filling
    // one and settings from piling up in the other, which has no bound.
    audio_rx.close();
    settings_rx.close();
  }
  // Gives up the sending end held here, so that only the encoder threads' copies remain. Otherwise
  // the queue would still have a sender after both encoders had ended.
  packet_tx.reset();

  auto pacer = std::make_shared<pacer::Pacer>(
      settings.ts, shared.clock, ts::Muxer(tscfg), std::move(packet_rx),
      // Sent in groups on the pacer's own thread, each datagram stamped with
      // its due time: one wake-up hands a group to libsrt.
      pacer::TimedSink([link = engine->srt_->link()](std::vector<std::uint8_t> d, std::uint64_t late_ns) {
        return link->offer(srt_out::due(std::move(d), late_ns));
      }),
      engine->stop_);
  // The pacer is set up and its stats handle fetched before its thread starts, so `run` never
  // overlaps with these calls.
  pacer->send_tables_on_join(engine->srt_->connections());
  auto pacer_stats = pacer->stats();
  // The body holds its own reference, so the pacer lives on after this function returns.
  if (auto s = launch("pacer", [pacer] { pacer->run(); }); !s) return s.error();

  auto srt_stats = engine->srt_->stats();
  const auto started = engine->started_;
  if (auto s = launch("stats", [shared, pacer_stats, srt_stats, started] {
        stats_thread(shared, pacer_stats, srt_stats, started);
      });
      !s)
    return s.error();
  return engine;
}

// The threads are joined before the sender stops because the pacer offers datagrams to its link
// until it ends. An engine without threads or sender passes through unharmed, which an early
// failure in `start` relies on.
void Engine::halt() {
  stop_->store(true);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (srt_) {
    srt_->stop();
    srt_.reset();
  }
}

// Raises the flags without waiting, so a caller can ask several engines to end before joining any.
// It does not set `stopped_`: `stop` must still follow to join the threads and write the final
// state.
void Engine::request_stop() {
  if (stopped_) return;
  stop_->store(true);
  if (srt_) srt_->request_stop();
}

void Engine::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The threads are joined before the mutex is taken. The stats thread locks the same mutex on
  // each pass, so joining under the lock could deadlock; and once it has ended, no late sample can
  // overwrite the stopped state.
  halt();
  std::lock_guard lock(stats_->mutex);
  stats_->stats.state = kStopped;
  // Its socket is closed: nothing goes out from here on, whatever the last
  // sample said.
  stats_->stats.srt.connected = false;
  stats_->stats.srt.send_mbps = 0.0;
  stats_->stats.log(fmt::format(
      "stopped after {:.0f} s", std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count()));
}

Engine::~Engine() { stop(); }

// Hands the settings to the audio thread through the unbounded queue, so the caller does not wait
// for the change to take effect. With audio disabled the queue is closed and the settings go
// nowhere.
void Engine::set_audio_processing(audio_proc::AudioProcessingConfig settings) {
  (void)audio_tx_.try_send(std::move(settings));
}

}  // namespace quorvel::engine
