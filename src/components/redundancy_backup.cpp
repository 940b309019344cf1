#include "components/redundancy_backup.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "alarms/alarms.hpp"
#include "base/json.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "config/store.hpp"
#include "io/redundancy.hpp"
#include "platform/hostname.hpp"

namespace quorvel::redundancy {

namespace {

constexpr std::string_view kBlock = "redundancy";

std::string author(const audit::Actor& actor) { return fmt::format("{}:{}", actor.origin.word(), actor.principal); }

bool sleep_or_stop(const LoopOptions& options, std::chrono::steady_clock::duration length,
                   const std::atomic<bool>& stop) {
  if (options.sleep) return options.sleep(length, stop);
  return stop::sleep_for(length, stop);
}

// A poll that failed with `error`, whatever failed (no answer, a refusal, a
// status other than 200, an unreadable answer, a document that does not
// parse): the loss of contact, its alarm and, once it has lasted
// takeover_after_s, the automatic takeover.
Next failed(controller::Controller& controller, const config::RedundancyConfig& config, const std::string& error) {
  Redundancy& record = controller.redundancy();
  const Redundancy::Loss loss = record.note_failure(error);
  const std::string_view url = text::trim(config.primary_url);
  spdlog::warn("redundancy: primary {} unreachable for {:.0f} s: {}", url, loss.lost_for_s, error);
  if (!loss.taken_over) {
    controller.alarm_centre().raise(kBlock, 0, alarms::Kind::primary_lost,
                                    fmt::format("cannot reach the primary at {}: {}", url, error));
    if (config.takeover_after_s > 0.0 && loss.lost_for_s >= config.takeover_after_s) {
      (void)takeover(controller, audit::Actor::system("redundancy"), true);
    }
  }
  return Next::failed;
}

// This box could not build or send its poll: said and alarmed as its own
// fault, with no word on the primary, whose loss of contact neither starts
// nor ends here. The next poll that goes out clears the alarm.
Next local_fault(controller::Controller& controller, const config::RedundancyConfig& config, std::string_view why) {
  spdlog::error("redundancy: this box could not send its poll to the primary {}: {}", text::trim(config.primary_url),
                why);
  controller.alarm_centre().raise(kBlock, 0, alarms::Kind::poll_fault,
                                  fmt::format("this box could not send its poll to the primary: {}", why));
  return Next::refused;
}

// The primary answered: the end of any loss of contact.
Next answered(controller::Controller& controller, Next next) {
  controller.alarm_centre().clear(kBlock, 0, alarms::Kind::primary_lost);
  if (controller.redundancy().primary_back()) {
    spdlog::info("redundancy: the primary is answering again — applies stay paused until an operator rejoins");
  }
  return next;
}

// The primary answered with something this box will not take: `why`
// (whose quotes of the primary are readable and short already) goes to the
// log line and the alarm.
Next refused(controller::Controller& controller, std::string_view why) {
  spdlog::error("redundancy: the primary's configuration was refused by this box: {}", why);
  controller.alarm_centre().raise(kBlock, 0, alarms::Kind::sync_refused,
                                  fmt::format("the primary's configuration will not apply here: {}", why));
  // The digest stays the previous one: the next poll gets the document again.
  controller.redundancy().note_contact("", false);
  return answered(controller, Next::refused);
}

// An answer whose digest is not of the form a primary gives: refused and
// audited with its length only, and the digest held before is forgotten,
// so the next poll asks for the whole document.
Next odd_digest(controller::Controller& controller, const config::RedundancyConfig& config, std::string_view digest) {
  const std::string why =
      fmt::format("the primary's digest is not 64 lower-case hexadecimal digits ({} bytes)", digest.size());
  controller.audit().write(audit::Actor::sync(base_url(config.primary_url)), "config.sync",
                           fmt::format("refused: {}", why));
  const Next next = refused(controller, why);
  controller.redundancy().forget_digest();
  return next;
}

// A full answer on a backup that follows its primary: mirrored, keeping
// this machine's own settings.
Next apply(controller::Controller& controller, const config::RedundancyConfig& config, SyncPayload payload) {
  Redundancy& record = controller.redundancy();
  if (!payload.app_version.empty() && payload.app_version != store::kAppVersion) {
    spdlog::warn("redundancy: the primary runs {} and this backup {} — run the pair on one version",
                 text::excerpt(payload.app_version), store::kAppVersion);
  }
  // Each form of the document goes once the next is made: a large one is
  // held about once at a time.
  std::optional<result::Result<config::Config>> merged;
  {
    auto received = config::Config::from_value(std::move(*payload.config));
    payload.config.reset();
    if (!received) {
      return failed(controller, config,
                    fmt::format("the primary's configuration does not parse: {}",
                                text::excerpt(received.error().full())));
    }
    merged = config::Config::merge_synced(controller.config(), *received);
  }
  result::Result<bool> applied = *merged ? controller.apply_synced_config(
                                               audit::Actor::sync(base_url(config.primary_url)), std::move(**merged))
                                         : result::Result<bool>(result::Error(
                                               text::excerpt(merged->error().full())));
  merged.reset();
  if (!applied) return refused(controller, applied.error().full());
  record.note_contact(payload.digest, *applied);
  controller.alarm_centre().clear(kBlock, 0, alarms::Kind::sync_refused);
  return answered(controller, Next::at_once);
}

}  // namespace

std::string role_line(const config::RedundancyConfig& config) {
  switch (parse_role(config.role)) {
    case Role::standalone: return "redundancy: standalone";
    case Role::primary: return "redundancy: primary — serving /api/sync/config to backups";
    case Role::backup: break;
  }
  return fmt::format("redundancy: backup of {} — controls LOCKED, NDI names suffixed '{}', takeover after {:.0f} s{}",
                     text::trim(config.primary_url), config.ndi_name_suffix, config.takeover_after_s,
                     config.suppress_external_outputs ? ", external outputs suppressed" : "");
}

result::Result<std::thread> start(std::shared_ptr<controller::Controller> controller, const std::atomic<bool>& stop,
                                  LoopOptions options) {
  spdlog::info("{}", role_line(controller->redundancy().config()));
  return thread::spawn("redundancy", [controller = std::move(controller), &stop, options = std::move(options)] {
    sync_loop(*controller, stop, options);
  });
}

void sync_loop(controller::Controller& controller, const std::atomic<bool>& stop, const LoopOptions& options) {
  while (!stop.load()) {
    const Next next = poll_once(controller, options, stop);
    if (next == Next::at_once) continue;
    const double interval = poll_interval(controller.redundancy().config().poll_s);
    if (!sleep_or_stop(options, pause_after(next, interval), stop)) return;
  }
}

std::chrono::milliseconds pause_after(Next next, double interval_s) {
  const auto interval = std::chrono::milliseconds(std::llround(poll_interval(interval_s) * 1000.0));
  switch (next) {
    case Next::idle: return kIdleStep;
    case Next::at_once: return std::chrono::milliseconds(0);
    case Next::failed: return std::min<std::chrono::milliseconds>(interval, kFailurePauseMax);
    case Next::refused:
    case Next::set_aside: return std::max<std::chrono::milliseconds>(interval, kRefusedPauseMin);
  }
  return kIdleStep;
}

Next poll_once(controller::Controller& controller, const LoopOptions& options, const std::atomic<bool>& stop) {
  Redundancy& record = controller.redundancy();
  const config::RedundancyConfig config = record.config();
  if (parse_role(config.role) != Role::backup) return Next::idle;

  const std::string host = options.host.empty() ? platform::host_name("unknown") : options.host;
  Poller poller;
  poller.since = record.digest();
  poller.id = instance_id(host, controller.path());
  poller.name = poller_name(config, host);
  poller.state = std::string(state_word(record.state()));
  // A rejoin, or a new primary, while the poll is out: its answer is left
  // unread, and the next poll says where this box stands now.
  const std::uint64_t generation = record.generation();
  SyncTransport transport;
  transport.ca_file = options.ca_file;
  transport.stop = &stop;
  transport.superseded = [&record, generation] { return record.generation() != generation; };

  std::optional<result::Result<SyncPayload>> read;
  {
    const result::Result<Answer> answer = fetch(sync_request(config, poller), transport);
    if (stop.load()) return Next::idle;
    if (answer && !answer->local_fault.empty()) return local_fault(controller, config, answer->local_fault);
    controller.alarm_centre().clear(kBlock, 0, alarms::Kind::poll_fault);
    if (record.generation() != generation) return Next::at_once;
    // Heard, but not read to its end: asked again only after the pause.
    if (answer && answer->over_limit) return refused(controller, kAnswerTooLarge);
    read = judge(answer);
  }  // the body goes before the document is applied
  result::Result<SyncPayload>& payload = *read;
  if (!payload) return failed(controller, config, payload.error().full());
  // Nothing but a digest of the form a primary makes is kept, and so sent
  // back in the next poll's URL.
  if (!is_digest(payload->digest)) return odd_digest(controller, config, payload->digest);
  if (!carries_config(*payload)) {
    record.note_contact(payload->digest, false);
    return answered(controller, Next::at_once);
  }
  if (record.taken_over()) {
    // Taken over: the primary is heard, nothing it sends is applied.
    record.note_contact("", false);
    return answered(controller, Next::set_aside);
  }
  return apply(controller, config, std::move(*payload));
}

result::Status takeover(controller::Controller& controller, const audit::Actor& actor, bool automatic) {
  Redundancy& record = controller.redundancy();
  if (result::Status claimed = record.claim_takeover(author(actor), automatic); !claimed) {
    controller.audit().write(actor, "redundancy.takeover", fmt::format("refused: {}", claimed.error().full()));
    return claimed;
  }
  record.persist();
  const config::RedundancyConfig config = record.config();
  const std::string_view url = text::trim(config.primary_url);
  std::string detail;
  if (automatic) {
    const json::Value lost = record.status()["primary_lost_for_s"];
    detail = fmt::format("automatic — {} unreachable for {:.0f} s (takeover_after_s {:.0f})", url,
                         lost.is_number() ? lost.get<double>() : 0.0, config.takeover_after_s);
  } else {
    detail = fmt::format("operator — primary {}", url);
  }
  spdlog::warn("redundancy: TAKEOVER ({}) — controls unlocked, external outputs resumed, NDI names adopted", detail);
  controller.audit().write(actor, "redundancy.takeover", detail);
  controller.alarm_centre().raise(kBlock, 0, alarms::Kind::takeover,
                                  fmt::format("this backup has taken over: {}", detail));
  controller.alarm_centre().clear(kBlock, 0, alarms::Kind::primary_lost);
  restart_for_names(controller, actor, "takeover");
  return result::ok();
}

result::Status rejoin(controller::Controller& controller, const audit::Actor& actor) {
  Redundancy& record = controller.redundancy();
  if (result::Status ended = record.end_takeover(); !ended) {
    controller.audit().write(actor, "redundancy.rejoin", fmt::format("refused: {}", ended.error().full()));
    return ended;
  }
  record.persist();
  spdlog::warn("redundancy: REJOIN — re-suffixing NDI names, controls locked, full resync from the primary");
  controller.audit().write(actor, "redundancy.rejoin", "controls locked, NDI names re-suffixed, full resync");
  controller.alarm_centre().clear(kBlock, 0, alarms::Kind::takeover);
  restart_for_names(controller, actor, "rejoin");
  return result::ok();
}

void restart_for_names(controller::Controller& controller, const audit::Actor& actor, std::string_view why) {
  const config::Config config = controller.config();
  const bool takeover = why == "takeover";
  // Back behind its primary with its outputs held, this box takes off the
  // air what a takeover or its operators put there, before the delays that
  // feed the encoders restart; the primary takes their ports and receivers
  // back.
  const std::optional<std::string> held = takeover ? std::nullopt : controller.suppress_outputs_reason();
  for (const auto& channel : controller.channels()) {
    const std::uint32_t id = channel->id;
    auto record = config.channel(id);
    if (held && channel->encoder_running()) {
      controller.stop_encoder(actor, id);
      spdlog::info("redundancy: channel {} encoder stopped at rejoin — {}; it goes on air at takeover", id, *held);
    }
    // Upstream first: the decoder a delay may take its pictures from, then
    // the delay an encoder may take its pictures from.
    for (const std::string_view block : {controller::kDecoder, controller::kDelay}) {
      if (channel->block_running(block)) {
        if (result::Status restarted = controller.restart_block(actor, id, block, why); restarted) {
          spdlog::info("redundancy: channel {} {} restarted to take its {} NDI name", id, block, why);
        } else {
          spdlog::error("redundancy: channel {} {} did not restart after {}: {}", id, block, why,
                        restarted.error().full());
        }
        continue;
      }
      // A takeover puts the whole enabled chain on air, whether this box
      // started with it or a mirror brought it since.
      if (!takeover || !record) continue;
      if (!(block == controller::kDecoder ? (*record)->decoder.enabled : (*record)->delay.enabled)) continue;
      const result::Status started =
          block == controller::kDecoder ? controller.start_decoder(actor, id) : controller.start_delay(actor, id);
      if (started) {
        spdlog::info("redundancy: channel {} {} started at takeover under its NDI name", id, block);
      } else {
        spdlog::error("redundancy: channel {} {} did not start at takeover: {}", id, block, started.error().full());
      }
    }
    if (!takeover || !record || !(*record)->encoder.enabled || text::blank((*record)->ndi.source) ||
        channel->encoder_running()) {
      continue;
    }
    if (result::Status started = controller.start_encoder(actor, id); !started) {
      spdlog::warn("redundancy: channel {} encoder not started after takeover: {}", id, started.error().full());
    }
  }
}

}  // namespace quorvel::redundancy
