// The delay engine: start, stop, commands, injection, taps, the start
// summary and the side-data thread "ddata".
#include "delay/delay.hpp"
#include "delay/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/stop.hpp"
#include "base/text.hpp"
#include "config/fill_rules.hpp"
#include "ndi/testsrc.hpp"

namespace quorvel::delay {
namespace {

// A move-only value behind a shared handle, so that the thread body that
// takes it stays copyable.
template <class T>
std::shared_ptr<T> hold(T value) {
  return std::make_shared<T>(std::move(value));
}

// The blocking state and the list of kinds are shown independently, so a line can say "passing"
// and still name blocked kinds.
std::string scte_line(const config::ScteConfig& s) {
  if (!s.enabled) return "SCTE: off";
  return fmt::format("SCTE: in {}{} · out {}{} · PID {} · {}{}", s.accept_from_ndi ? "ndi " : "",
                     s.accept_from_srt ? "srt" : "", s.emit_to_ndi ? "ndi " : "", s.emit_to_srt ? "srt" : "", s.pid,
                     s.block ? "BLOCKED" : "passing",
                     s.block_kinds.empty() ? std::string() : fmt::format(" (blocking {})", s.block_kinds));
}

std::string censor_line(const config::CensorConfig& c) {
  return fmt::format("censor: {} + video {}{} · cough back {} ms, tail {} ms{}", c.audio, c.video_mode,
                     c.video_mode == "mask" ? fmt::format(" ({})", c.mask) : std::string(), c.pre_ms,
                     c.cough_tail_ms,
                     c.schedule.empty() ? std::string() : fmt::format(" · {} daypart(s)", c.schedule.size()));
}

// A delayed route of the hub names `channel`.
bool rides_channel(const data::DataHub& hub, std::uint32_t channel) {
  // Decides whether start launches "ddata"; delayed routes of other channels do not count.
  return std::any_of(hub.routes().begin(), hub.routes().end(),
                     [&](const config::DataRouteCfg& r) { return r.delayed && r.channel == channel; });
}

}  // namespace

std::string maintain_line(const config::MaintainConfig& m) {
  if (!m.enabled) return "depth maintenance: off (a stalled source drains the buffer)";
  return fmt::format("depth maintenance: {} · fill after {} ms · catch-up {} ({} ppm, resync {:.0f} s)", m.mode,
                     m.fill_after_ms, m.catchup, m.catchup_max_ppm, m.resync_s);
}

std::vector<std::string> summary_lines(const config::DelayConfig& delay, const config::ScteConfig& scte,
                                       const data::DataHub* hub) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("start: {} → delay {:.1f} s → NDI \"{}\" (timecode {})", delay.source, delay.depth_s,
                              delay.ndi_name, delay.timecode));
  lines.push_back(scte_line(scte));
  // The data line is left out when there is no hub, when it is disabled, or when it has no routes.
  if (hub != nullptr && hub->enabled() && !hub->routes().empty()) {
    const data::DataStats ds = hub->stats();
    // Counts delayed routes of all the hub's channels, not just those of this delay.
    const auto delayed = std::count_if(hub->routes().begin(), hub->routes().end(),
                                       [](const config::DataRouteCfg& r) { return r.delayed; });
    lines.push_back(fmt::format("data: {} receiver(s), {} sender(s), {} route(s) — {} ride the delay",
                                ds.receivers.size(), ds.senders.size(), ds.routes.size(), delayed));
  }
  lines.push_back(censor_line(delay.censor));
  lines.push_back(maintain_line(delay.maintain));
  return lines;
}

// Each message taken from the hub's queue is either handed to the payload queue or given back
// through cancel, so the hub is told of each one that will not air.
void data_thread(chan::Sender<Payload> payloads, std::shared_ptr<data::DataHub> hub,
                 std::shared_ptr<std::atomic<bool>> stop, std::uint32_t channel) {
  const chan::SharedReceiver<data::DataMsg> queue = hub->channel_queue(channel);
  // What waited while no delay ran belongs to programme that has aired.
  const std::vector<data::DataMsg> stale = queue.drain();
  for (const data::DataMsg& m : stale) hub->cancel(m.route, 1);
  if (!stale.empty())
    hub->note(fmt::format("data: {} message(s) queued while the delay was stopped — cancelled", stale.size()));
  // A stop raised during the clean-up ends the thread here instead of after another wait.
  if (stop->load()) return;
  for (;;) {
    // The bounded wait lets the loop look at the stop flag about every 200 ms even when no message
    // arrives. A plain timeout falls through to that check; a closed or disconnected queue ends
    // the thread.
    if (auto message = queue.recv_for(kDataWait)) {
      Payload p{Payload::Data{std::move(*message)}};
      // Relies on a refused send leaving the payload in p, because the route is read from it for
      // the cancel.
      if (!payloads.try_send_from(p)) hub->cancel(std::get<Payload::Data>(p.item).message.route, 1);
    } else if (queue.closed() || queue.disconnected()) {
      return;
    }
    if (stop->load()) return;
  }
}

// Works in order: status record, NDI sender, queues, source, side data, ingest, fill manager,
// output. A refused thread goes through halt, which joins the earlier ones and sets stopped_, so
// destroying the engine afterwards does nothing more and leaves the status record alone.
result::Result<std::unique_ptr<DelayEngine>> DelayEngine::start(const ndi::Ndi& ndi, StartSettings settings,
                                                                 const thread::Spawn& spawn) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<DelayEngine> engine(new DelayEngine());
  engine->stop_ = std::make_shared<std::atomic<bool>>(false);
  engine->started_ = Clock::now();
  engine->stats_ = settings.stats;
  engine->max_memory_mb_ = settings.delay.max_memory_mb;
  const config::DelayConfig& cfg = settings.delay;
  const std::shared_ptr<SharedDelayStats>& stats = settings.stats;
  {
    std::lock_guard lock(stats->mutex);
    DelayStats& s = stats->stats;
    // The record belongs to the channel and outlives engines, so the previous run's figures and
    // log are cleared here before the new start lines go in.
    s = DelayStats{};
    s.state = kStarting;
    s.ndi_name = cfg.ndi_name;
    s.depth_target_s = cfg.depth_s;
    s.timecode = cfg.timecode;
    s.audio_processing = cfg.audio_processing.describe();
    s.maintain_mode = cfg.maintain.enabled ? cfg.maintain.mode : "off";
    for (const std::string& line : summary_lines(cfg, settings.scte, settings.hub.get())) s.log(line);
  }

  auto sender = ndi.sender(cfg.ndi_name);
  if (!sender) {
    // Without this the destructor would run stop in full and mark the record as stopped, with a
    // running time, for a delay that did not start.
    engine->stopped_ = true;
    return sender.error();
  }

  auto [video_tx, video_rx] = chan::bounded<ndi::VideoFrame>(kInputVideo);
  auto [audio_tx, audio_rx] = chan::bounded<ndi::AudioFrame>(kInputAudio);
  // Commands have no queue limit, so a busy output thread does not cause one to be refused for
  // lack of room; the media and payload queues are bounded.
  auto [cmd_tx, cmd_rx] = chan::unbounded<Cmd>();
  auto [payload_tx, payload_rx] = chan::bounded<Payload>(kPayloadQueue);
  auto fifo = std::make_shared<SharedFifo>();
  // One pool for the pictures the delay makes: a test source's, the
  // output's copies and blends, and its taps' copies, which the encoders
  // they feed hand back once coded. A running delay then makes no fresh
  // picture once its depth is built.
  const auto pictures = std::make_shared<pool::Buffers>(kSpentPictures);
  engine->taps_ = std::make_shared<Taps>(pictures);
  engine->cmd_tx_ = std::move(cmd_tx);
  // A copy, since the source and "ddata" send into the same queue as inject.
  engine->payload_tx_ = payload_tx;
  if (settings.decoder_feed) {
    // The decoder's tap is the input; the engine's own input queues go unread.
    video_rx = std::move(settings.decoder_feed->video);
    audio_rx = std::move(settings.decoder_feed->audio);
  }

  // A thread that cannot be started stops and joins everything before it;
  // the queues and the sender go with this function's locals.
  auto launch = [&](const char* name, std::function<void()> body) -> result::Status {
    // After a refusal the engine is already halted, with its handles released, so the caller must
    // return the error at once and not go on building.
    auto thread = spawn(name, std::move(body));
    if (!thread) {
      engine->halt();
      return thread.error();
    }
    // Threads are added in start order, which is also the order in which halt joins them.
    engine->threads_.push_back(std::move(*thread));
    return result::ok();
  };

  const std::string_view source = text::trim(cfg.source);
  if (source == "decoder") {
    // Frames come through the decoder's own queues, so no source thread is launched and these
    // senders have no user.
    video_tx.reset();
    audio_tx.reset();
  } else if (auto spec = testsrc::parse(source)) {
    // The senders sit behind shared handles because launch takes a std::function, which accepts
    // copyable callables only. The body holds the stop flag itself and not the engine, so it does
    // not depend on the engine's address.
    auto body = [spec = *spec, stop = engine->stop_, vtx = hold(std::move(video_tx)), atx = hold(std::move(audio_tx)),
                 pictures] {
      // A private preview and clock that nothing else reads.
      auto preview = preview::Preview::make(16, 0.1);
      // The test source's clock counts from the start of this thread, so its first times are near
      // 0.
      const auto origin = Clock::now();
      testsrc::Outputs out;
      // Does not wait for room: a full input queue refuses the picture, and the generator gets
      // that result back.
      out.video = [&](ndi::VideoFrame&& f) { return vtx->try_send_from(f); };
      out.audio = [&](ndi::AudioFrame&& a) { return atx->try_send(std::move(a)); };
      out.buffers = pictures;
      out.clock_ns = [origin] {
        return static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - origin).count());
      };
      out.log = [](const std::string&) {};
      out.figures = [](const testsrc::Figures&) {};
      testsrc::run(spec, *stop, out, preview.get());
    };
    if (auto st = launch("dsrc", std::move(body)); !st) return st.error();
  } else {
    auto body = [ndi, stop = engine->stop_, stats, name = cfg.source, vtx = hold(std::move(video_tx)),
                 atx = hold(std::move(audio_tx)), ptx = payload_tx, scte = settings.scte] {
      // The senders are moved out of their holders, so this body can run once only. When the
      // thread ends, its senders go with it.
      ndi_source_thread(ndi, stop, stats, name, std::move(*vtx), std::move(*atx), ptx, scte);
    };
    if (auto st = launch("dsrc", std::move(body)); !st) return st.error();
  }

  if (settings.hub && settings.hub->enabled() && rides_channel(*settings.hub, settings.channel)) {
    auto body = [ptx = payload_tx, hub = settings.hub, stop = engine->stop_, channel = settings.channel] {
      data_thread(ptx, hub, stop, channel);
    };
    if (auto st = launch("ddata", std::move(body)); !st) return st.error();
  }

  // Units of 1,000,000 bytes, as the status record counts memory.
  const std::uint64_t cap_bytes = std::uint64_t{cfg.max_memory_mb} * 1'000'000;
  {
    // The ingest takes over the receiving ends, so nothing else may read these queues.
    auto body = [vrx = hold(std::move(video_rx)), arx = hold(std::move(audio_rx)), prx = hold(std::move(payload_rx)),
                 stop = engine->stop_, stats, fifo, preview = settings.preview_in, cap_bytes] {
      ingest_thread(std::move(*vrx), std::move(*arx), std::move(*prx), stop, stats, fifo, preview, cap_bytes);
    };
    if (auto st = launch("dingest", std::move(body)); !st) return st.error();
  }
  payload_tx.reset();  // the engine's own sender is the one that stays

  auto fill = fill::FillManager::start(cfg.fill, ndi, cap_bytes, spawn);
  if (fill) {
    engine->fill_ = std::move(*fill);
  } else {
    // The delay runs without prepared fill material; the reason is shown.
    stats->log("fill: " + fill.error().full());
    // A manager that is built but not started keeps fill_ set, so the output thread gets a manager
    // in either case.
    engine->fill_ = std::make_shared<fill::FillManager>(cfg.fill, ndi, cap_bytes);
  }
  {
    // This selection serves the log line only; the output thread is given the whole configuration
    // and the manager.
    const fill::Selection now = fill::select_now(cfg.fill);
    stats->log(fmt::format("fill: {} · rollout {}", fill::describe(now.set, now.row),
                           cfg.fill.rollout_fill ? "airs the fill" : "is a jump cut"));
  }

  {
    OutputInputs out;
    out.channel = settings.channel;
    out.stop = engine->stop_;
    out.stats = stats;
    out.fifo = fifo;
    out.commands = hold(std::move(cmd_rx));
    // When a sink is given, the NDI sender made above is not passed on and goes away when start
    // returns.
    out.sink = settings.sink ? settings.sink : ndi_sink(*sender, settings.preview, engine->taps_);
    out.config = cfg;
    out.started = engine->started_;
    out.fill = engine->fill_;
    out.clips = settings.clips;
    out.scte = settings.scte;
    out.hub = settings.hub;
    out.pictures = pictures;
    // Must be mutable, because the body moves its captured inputs into output_thread.
    auto body = [out = std::move(out)]() mutable { output_thread(std::move(out)); };
    // Launched last, since it works on the buffer, the command queue and the fill manager set up
    // before it.
    if (auto st = launch("dout", std::move(body)); !st) return st.error();
  }
  return engine;
}

// The order matters. The flag goes up before the joins, because the threads end by watching it;
// the fill manager is stopped after them, as "dout" may use it until joined; the senders and
// handles are released last. Later calls to tap then get a closed feed.
void DelayEngine::halt() {
  stopped_ = true;
  stop_->store(true);
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Empty when a thread was refused before start reached the fill manager.
  if (fill_) fill_->stop();
  cmd_tx_.reset();
  payload_tx_.reset();
  taps_.reset();
  fill_.reset();
}

// Leaves stopped_ unset, so a later stop still joins the threads and updates the record.
void DelayEngine::request_stop() {
  if (stopped_) return;
  stop_->store(true);
  if (fill_) fill_->request_stop();
}

void DelayEngine::stop() {
  // Makes repeated calls harmless, and keeps the destructor quiet after a failed start, where
  // stopped_ is already set.
  if (stopped_) return;
  halt();
  // Taken only after halt: the threads lock this mutex too, so holding it while joining them could
  // block for good.
  std::lock_guard lock(stats_->mutex);
  DelayStats& s = stats_->stats;
  s.state = kStopped;
  // The buffer went with the threads: nothing is held or on air any more.
  // The counters, the target and the log stay readable until the next start.
  s.depth_s = 0.0;
  s.buffered_frames = 0;
  s.memory_mb = 0.0;
  s.protection_s = 0.0;
  s.log(
      fmt::format("stopped after {:.0f} s", std::chrono::duration<double>(Clock::now() - started_).count()));
}

// Destroying a std::thread that is still joinable terminates the process, so the joins in stop
// must come before threads_ goes.
DelayEngine::~DelayEngine() { stop(); }

// The command is carried out later on "dout", so returning from here says nothing about its
// effect.
void DelayEngine::command(Cmd cmd) { cmd_tx_.try_send(std::move(cmd)); }

result::Status DelayEngine::inject(Payload payload) {
  // The queue is shared with the source and "ddata", so a backlog from any of them can make this
  // refuse.
  if (!payload_tx_.try_send(std::move(payload))) return result::Error(kNotAccepting);
  return result::ok();
}

Feed DelayEngine::tap() {
  if (!taps_) return Feed{};  // stopped: a feed that is already closed
  return taps_->add();
}

result::Status DelayEngine::check_depth(double seconds) const {
  // The qualified name is needed: inside the class, plain check_depth would find the member and
  // not the free function.
  return delay::check_depth(seconds, max_memory_mb_, stats_->snapshot());
}

// Example: 1920x1080 at 25 fps with stereo at 48000 takes 3,110,400 picture bytes and 7,680 sound
// bytes per frame. A limit of 1000 then holds 320 whole frames, the fraction being dropped.
std::optional<std::uint64_t> frames_held(std::uint32_t max_memory_mb, const DelayStats& s) {
  // Zero or negative values mean the source is not known yet; they would also lead to a division
  // by zero below.
  if (s.width == 0 || s.height == 0 || s.fps_n < 1 || s.fps_d < 1) return std::nullopt;
  // Two bytes per sample, spread over the frames of a second. Unknown channels count as one, and a
  // rate still at 0 adds nothing.
  const double sound = 2.0 * static_cast<double>(std::max<std::uint64_t>(s.audio_channels, 1)) *
                       std::max(s.audio_rate, 0) * s.fps_d / s.fps_n;
  const double per_frame = static_cast<double>(s.width) * static_cast<double>(s.height) * 1.5 + sound;
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(max_memory_mb) * 1e6 / per_frame));
}

result::Status check_depth(double seconds, std::uint32_t max_memory_mb, const DelayStats& s) {
  // Stated as a negated range so that not-a-number, which fails both comparisons, is refused as
  // well.
  if (!(seconds >= 0.0 && seconds <= 600.0)) return result::Error(config::kDepthRange);
  const std::optional<std::uint64_t> held = frames_held(max_memory_mb, s);
  if (!held) return result::ok();
  const double fps = static_cast<double>(s.fps_n) / s.fps_d;
  // Compares whole frames: with 320 held at 25 fps, 12.8 s is 320 frames and passes, while 13 s is
  // 325 and is refused with 12.8 s named as what fits.
  if (std::round(seconds * fps) <= static_cast<double>(*held)) return result::ok();
  return result::Error(fmt::format(
      "delay: max_memory_mb {} holds {:.1f} s of this source ({}x{} at {} fps), less than the depth of {} s — "
      "raise max_memory_mb or choose a smaller depth",
      max_memory_mb, static_cast<double>(*held) / fps, s.width, s.height, text::decimal(fps),
      text::decimal(seconds)));
}

}  // namespace quorvel::delay
