// The headless loop, its statistics lines and the ctrl-c watcher.

#include "app/headless.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/prio.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "components/alarm_deliver.hpp"
#include "components/gpio_bridge.hpp"
#include "components/redundancy_backup.hpp"
#include "components/watchdog.hpp"
#include "config/store.hpp"
#include "web/server.hpp"

namespace quorvel::headless {

namespace {

using Clock = std::chrono::steady_clock;

const char* updown(bool connected) { return connected ? "up" : "down"; }

}  // namespace

// The caller owns the returned threads and must join or detach each one, since destroying a
// joinable std::thread terminates the program. `stop` is passed on by reference and has to outlive
// them. A component that fails to start is logged and the remaining ones are still tried.
std::vector<std::thread> start_components(const std::shared_ptr<controller::Controller>& controller,
                                          const std::atomic<bool>& stop) {
  std::vector<std::thread> threads = alarms::start(controller, stop);
  // The clip writer is not among the returned threads, so joining those does not wait for it;
  // shut_down waits for unfinished clips through the ClipCenter instead. The joinable test matters
  // because detaching an empty std::thread throws.
  if (auto writer = clip::start(controller)) {
    if (writer->joinable()) writer->detach();  // ends with the process
  } else {
    spdlog::error("{}", writer.error().full());
  }
  // redundancy: the sync thread starts here.
  if (auto sync = redundancy::start(controller, stop)) {
    threads.push_back(std::move(*sync));
  } else {
    spdlog::error("{}", sync.error().full());
  }
  if (auto watchdog = watchdog::start(controller, stop)) {
    threads.push_back(std::move(*watchdog));
  } else {
    spdlog::error("{}", watchdog.error().full());
  }
  // gpio: the GPIO thread starts here.
  if (auto bridge = gpio::start(controller, stop)) {
    threads.push_back(std::move(*bridge));
  } else {
    spdlog::error("{}", bridge.error().full());
  }
  return threads;
}

void start_components(const std::shared_ptr<controller::Controller>& controller) {
  // Static because the detached threads may go on reading the flag after this function has
  // returned.
  static const std::atomic<bool> kRunForever{false};  // the components end with the process
  for (auto& thread : start_components(controller, kRunForever)) thread.detach();
}

// The listener thread comes back inside the Server, and the caller has to detach or join it; start
// below detaches it.
result::Result<tcp::Server> start_tcp(const std::shared_ptr<controller::Controller>& controller,
                                      const config::Config& config) {
  // Start-up never raises it: the server lives as long as the process.
  return tcp::start(controller, config.tcp.bind, config.tcp.port, text::split_list(config.tcp.allow_list),
                    std::make_shared<std::atomic<bool>>(false));
}

// Limits the interval to 1 to 3600 seconds: 0.2 gives 1, 7200 gives 3600.
double service_interval(double configured_s) {
  // Written as a negated >= because each comparison with NaN is false; a plain `< 1.0` would let
  // NaN through.
  if (!(configured_s >= 1.0)) return 1.0;  // NaN too
  return std::min(configured_s, 3600.0);
}

// `prefix` is either empty or ends in its own space, as in "ch2 ". The arguments follow the
// placeholders by position, so two numbers swapped by mistake would still compile and print under
// the wrong label. The three `drop=` fields differ: video frames dropped, genlock drops, then SRT
// packets.
std::string encoder_line(const engine::Stats& s, std::string_view prefix) {
  return fmt::format(
      "[{:>6.0f}s] {}enc {} | in {}x{} {:.2f} fps drop={} | out {:.2f} fps {:.1f} ms {:.0f} kb/s | aud in={} {:.0f} "
      "kb/s | A/V {:+.1f} ms sil={:.0f}ms trim={:.0f}ms | clk {} lock={} src={:+.0f}ppm rep={} drop={} "
      "ref/host={:+.1f}ppm | ts {:.2f} Mb/s null {:.0f}% backlog={} pcr≤{:.1f}ms late={} | srt {} {:.2f} Mb/s "
      "sent={} lost={} rtx={} drop={}",
      s.uptime_s, prefix, s.state, s.width, s.height, s.fps_in, s.video_dropped, s.fps_out, s.encode_ms, s.video_kbps,
      s.audio_blocks_in, s.audio_kbps, s.av_offset_ms, s.silence_inserted_ms, s.audio_trimmed_ms, s.clock_reference,
      s.clock_locked, s.source_drift_ppm, s.genlock_repeats, s.genlock_drops, s.ref_vs_host_ppm, s.pacer.ts_mbps,
      s.pacer.null_percent, s.pacer.backlog_packets, s.pacer.pcr_interval_max_ms, s.pacer.late_units,
      updown(s.srt.connected), s.srt.send_mbps, s.srt.packets_sent, s.srt.packets_lost, s.srt.packets_retransmitted,
      s.srt.packets_dropped);
}

// `depth` shows the present depth against the target, and the seconds in brackets after `dumps=`
// are the total dumped, not the length of the last dump. The peak is that of the first audio
// channel alone.
std::string delay_line(const delay::DelayStats& s, std::string_view prefix) {
  return fmt::format(
      "[{:>6.0f}s] {}delay {} | in {}x{} {} {:.2f} fps | depth {:.2f}/{:.1f} s ({} frames, {:.0f} MB, max {:.0f} s) | "
      "out {:.2f} fps rep={} drop={} dumps={} ({:.1f} s) | aud {} Hz peak {:.1f}",
      s.uptime_s, prefix, s.state, s.width, s.height, s.source_scan, s.fps_in, s.depth_s, s.depth_target_s,
      s.buffered_frames, s.memory_mb, s.max_depth_s, s.fps_out, s.repeats, s.drops, s.dumps, s.dumped_s, s.audio_rate,
      s.meter.peak_dbfs[0]);
}

// The two "pid" fields belong to video first and audio second. `head=` is the video buffered
// ahead, in milliseconds. Both peaks are printed whatever the channel count says.
std::string decoder_line(const decoder::DecStats& s, std::string_view prefix) {
  return fmt::format(
      "[{:>6.0f}s] {}dec {} | srt {} {:.2f} Mb/s rcvd={} lost={} rtx={} drop={} | ts {:.2f} Mb/s cc={} {} pid {} / {} "
      "pid {} | vid {}x{} out {:.2f} fps dec {:.1f} ms late={} drop={} head={:.0f}ms | aud {} Hz {} ch peak "
      "{:.1f}/{:.1f} | A/V {:+.1f} ms",
      s.uptime_s, prefix, s.state, updown(s.srt.connected), s.srt.recv_mbps, s.srt.packets_received,
      s.srt.packets_lost, s.srt.packets_retransmitted, s.srt.packets_dropped, s.ts_mbps, s.cc_errors, s.ts.video_codec,
      s.ts.video_pid, s.ts.audio_codec, s.ts.audio_pid, s.width, s.height, s.fps_out, s.decode_ms, s.frames_late,
      s.frames_dropped, s.video_buffer_ms, s.audio_rate, s.audio_channels, s.meter.peak_dbfs[0], s.meter.peak_dbfs[1],
      s.av_offset_ms);
}

std::string capacity_line(const controller::Capacity& c) {
  // A cap of 0 means none is set, and the clause is left out: "(configured 512 MB)" against
  // "(configured 512 MB of a 2048 MB cap)".
  const std::string cap = c.max_memory_mb != 0 ? fmt::format(" of a {} MB cap", c.max_memory_mb) : std::string();
  return fmt::format("[  cap ] {} channel(s), {} delaying — {:.1f} s / {:.0f} MB buffered (configured {} MB{})",
                     c.channels, c.running, c.buffered_s, c.memory_mb, c.configured_memory_mb, cap);
}

// Returns the lines of `log` not yet echoed for this channel and block, and remembers the log's
// length and last line for the next call. With nothing remembered, the whole log is returned.
std::vector<std::string> Echo::fresh(std::uint32_t channel, std::string_view block,
                                     const std::vector<std::string>& log) {
  auto key = std::make_pair(channel, std::string(block));
  Seen& seen = seen_[key];
  std::size_t from = 0;
  // With 3 lines seen and "c" the last, the log a, b, c, d still has "c" at index 2, so the result
  // starts at index 3 and holds just "d". The size test comes before the lookup to keep the index
  // inside a log that has shrunk.
  if (seen.count > 0 && seen.count <= log.size() && log[seen.count - 1] == seen.last) {
    from = seen.count;  // the log only grew
  } else if (seen.count > 0) {
    // Full (its oldest lines dropped) or begun anew: follow the last line
    // echoed; a log without it is new throughout.
    auto it = std::find(log.rbegin(), log.rend(), seen.last);
    // The distance from a reverse iterator to rend is the forward index plus one, which is the
    // line after the match. If the log a, b, c has become b, c, d, then "c" sits at index 1,
    // `from` is 2 and "d" is returned.
    from = it == log.rend() ? 0 : static_cast<std::size_t>(log.rend() - it);
  }
  std::vector<std::string> out(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end());
  // Stored even when nothing was fresh. An empty log sets the count back to 0, so whatever is
  // logged next is echoed in full.
  seen.count = log.size();
  seen.last = log.empty() ? std::string() : log.back();
  return out;
}

// Prints one statistics line per running block of each channel, preceded by that block's new log
// lines. The channel prefix and the closing capacity line appear from two channels up. `echo` has
// to be the same object on every call, or old log lines would be printed again.
void report(controller::Controller& controller, Echo& echo) {
  const std::size_t n = controller.channel_ids().size();
  for (const auto& ch : controller.channels()) {
    const std::string prefix = n >= 2 ? fmt::format("ch{} ", ch->id) : std::string();
    auto emit = [&](std::string_view word, const std::vector<std::string>& log, const std::string& line) {
      // The word is also part of the echo's key, so the three blocks of a channel keep separate
      // places in their logs.
      for (const auto& l : echo.fresh(ch->id, word, log)) spdlog::info("  {}{} {}", prefix, word, l);
      spdlog::info("{}", line);
    };
    // The slot is only tested; the record is copied under its own lock.
    if (ch->encoder_running()) {
      // One snapshot feeds both the log lines and the statistics line, so the two belong to the
      // same moment.
      const engine::Stats s = ch->encoder_stats->snapshot().display();
      emit("enc", s.log_lines, encoder_line(s, prefix));
    }
    if (ch->delay_running()) {
      const delay::DelayStats s = ch->delay_stats->snapshot().display();
      emit("delay", s.log_lines, delay_line(s, prefix));
    }
    if (ch->decoder_running()) {
      const decoder::DecStats s = ch->decoder_stats->snapshot().display();
      emit("dec", s.log_lines, decoder_line(s, prefix));
    }
  }
  if (n >= 2) spdlog::info("{}", capacity_line(controller.capacity()));
}

// Starts the components first, then the network listeners, then the channels' blocks. A failed
// step is logged and the next one still runs, so one bad port or channel does not keep the others
// from starting.
void start(const std::shared_ptr<controller::Controller>& controller, const config::Config& config) {
  start_components(controller);
  if (const auto& error = controller->ndi_error()) spdlog::error("NDI runtime: {}", *error);
  // The network listeners start here, each logging its address or its
  // error: the web server when `web.enabled`, TCP control when `tcp.enabled`.
  // One whose port is held logs that it waits, and its address once it has
  // the port.
  if (config.web.enabled) {
    if (auto web = web::start(controller, config.web.bind, config.web.port)) {
      if (web->listening) spdlog::info("web interface: {}", web->address);
    } else {
      spdlog::error("{}", web.error().full());
    }
  }
  if (config.tcp.enabled) {
    auto tcp = start_tcp(controller, config);
    if (!tcp) {
      spdlog::error("{}", tcp.error().full());
    } else {
      // Detached before the test of `listening`, so that a listener still waiting for its port is
      // let go as well.
      tcp->listener.detach();  // lives as long as the process
      if (tcp->listening) {
        std::vector<std::string> ids;
        for (auto id : controller->channel_ids()) ids.push_back(std::to_string(id));
        spdlog::info(
            "tcp control: {} (BUILD/DUMP/DUMPALL/ROLLOUT/STATE/ALARMS/SUBSCRIBE/PING/CHANNELS; channels {}){}",
            tcp->address, text::join(ids, ", "),
            tcp->local_only ? " — local only (set tcp.allow_list or auth.tcp_token)" : "");
      }
    }
  }

  const audit::Actor actor = audit::Actor::system("startup");
  for (const auto& ch : config.channels) {
    // Decoder, delay and encoder are started independently: a decoder that fails does not hold
    // back the delay or encoder of the same channel.
    if (ch.decoder.enabled) {
      if (auto s = controller->start_decoder(actor, ch.id); !s) {
        spdlog::error("channel {} decoder: {}", ch.id, s.error().full());
      }
    }
    if (ch.delay.enabled) {
      if (auto s = controller->start_delay(actor, ch.id); !s) {
        spdlog::error("channel {} delay: {}", ch.id, s.error().full());
      }
    }
    // The first reason that applies is the one logged, and the encoder is started in the last
    // condition, once the others have been ruled out. Redundancy holds back encoders here, while
    // decoders and delays above start regardless. Reasons that come from settings or redundancy
    // are logged as information, a failed start as an error.
    if (!ch.encoder.enabled) {
      spdlog::info("channel {}: encoder disabled (encoder.enabled false) — not started", ch.id);
    } else if (text::blank(ch.ndi.source)) {
      spdlog::info("channel {}: encoder has no NDI source configured — not started", ch.id);
    } else if (auto reason = controller->redundancy().suppress_outputs_reason()) {
      spdlog::info("channel {}: encoder not started — {}; it goes on air at takeover", ch.id, *reason);
    } else if (auto s = controller->start_encoder(actor, ch.id); !s) {
      spdlog::error("channel {} encoder: {}", ch.id, s.error().full());
    }
  }
}

// Everything is stopped before the clips are counted. The wait for them is bounded by
// kClipsAtExit, so a stuck write cannot hold up the exit for good.
void shut_down(controller::Controller& controller) {
  controller.stop_all(audit::Actor::system("shutdown"));
  // The process ends without taking the controller down: the sums of
  // strangers' refusals of the minute under way are written now.
  controller.audit().flush_refusals(true);
  clip::ClipCenter& clips = controller.clips();
  const std::uint64_t left = clips.in_hand();
  if (left == 0) return;
  spdlog::info("clips: finishing {} dump clip(s) before exit", left);
  if (!clips.wait_written(kClipsAtExit)) {
    // Counted afresh, because some of the clips in `left` may have been finished during the wait.
    spdlog::warn("clips: {} dump clip(s) not finished after {} s — exiting without them", clips.in_hand(),
                 kClipsAtExit.count());
  }
}

// Blocks until `stop` is raised, then shuts down on the same thread. `interval_s` is used as
// given, so it should already lie in the range service_interval returns.
void run(const config::Config& config, const std::string& config_path, const std::atomic<bool>& stop,
         double interval_s, controller::Options options) {
  auto controller = controller::Controller::make(config, config_path, std::move(options));
  spdlog::info("quorvel {} headless — config {} — {}", store::kAppVersion, config_path,
               controller->gpu_info().summary());
  spdlog::info("scheduling: {}", prio::report());
  start(controller, config);

  // Converts fractional seconds to the clock's own whole ticks, which adding to `deadline`
  // requires. The steady clock keeps the schedule unaffected by changes of the system time.
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_s));
  Echo echo;
  auto deadline = Clock::now() + interval;
  while (!stop.load()) {
    // Sleeping in short steps instead of a whole interval lets a raised `stop` be noticed soon,
    // even with an hour between reports.
    std::this_thread::sleep_for(stop::kStep);
    if (Clock::now() < deadline) continue;
    // With a 5 s interval, a report due at 10 s but made at 12 s is followed by one at 15 s, not
    // 17 s. After a longer hold-up the missed reports follow one per step until the deadline is
    // ahead again.
    deadline += interval;  // keeps the schedule after a late report
    report(*controller, echo);
  }
  shut_down(*controller);
}

}  // namespace quorvel::headless
