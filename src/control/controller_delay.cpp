// The operator's delay commands, the channel lock, operator cues, data sent
// at once, and the one-setting edits of a channel (block enable flags, fades,
// audio processing) that go through the write path.

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/text.hpp"
#include "control/controller.hpp"
#include "delay/clip.hpp"
#include "delay/lock.hpp"
#include "io/data.hpp"

namespace quorvel::controller {

namespace {

using result::Error;
using result::Status;

// Returned by insert_operator_cue when the channel's own SCTE setting is off; the text names the
// setting to change.
constexpr const char* kScteOff = "SCTE is off (scte.enabled)";

// Joins several lambdas into one callable for std::visit: the using line brings each lambda's call
// operator into one overload set, and the command's type picks among them.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// How one command is audited, and whether the channel lock guards it (the
// operator's controls do; the live settings, which the write path also
// pushes, do not).
struct Audited {
  // The audit action, which also tells related commands apart: switching the censor hold on or off
  // gives two different names.
  std::string action;
  std::string detail;
  // True unless an entry says otherwise, so a new command kind is guarded by the channel lock
  // until someone decides it is a live setting.
  bool locked = true;
};

Audited audited(const delay::Cmd& cmd, double depth) {
  using C = delay::Cmd;
  const std::string at = fmt::format("at {:.2f} s", depth);
  // There is no catch-all arm, so a command type added to the variant without an arm here stops
  // the build instead of going unaudited.
  return std::visit(
      Overloaded{
          [&](const C::Build&) { return Audited{"delay.build", at}; },
          [](const C::AudioProcessing& c) {
            return Audited{"delay.audio_processing", c.settings.describe(), false};
          },
          [](const C::Fades& c) { return Audited{"delay.fades", fmt::format("{} ms", c.settings.ms), false}; },
          [](const C::Fill& c) {
            // Daypart count only when a schedule exists; an empty one adds nothing to the text.
            const std::string dayparts =
                c.settings.schedule.empty() ? std::string() : fmt::format(", {} daypart(s)", c.settings.schedule.size());
            return Audited{"delay.fill",
                           fmt::format("video {} audio {}{}", c.settings.set.video, c.settings.set.audio, dayparts),
                           false};
          },
          [&](const C::Dump& c) {
            // No seconds means the whole delay. With 8 s of depth, a dump of 2 reads "2 s at 8.00
            // s" and a full one "all (8.00 s)".
            return Audited{"delay.dump", c.seconds
                                             ? fmt::format("{} s at {:.2f} s", text::decimal(*c.seconds), depth)
                                             : fmt::format("all ({:.2f} s)", depth)};
          },
          [&](const C::Rollout&) { return Audited{"delay.rollout", at}; },
          [&](const C::Depth& c) {
            return Audited{"delay.depth", fmt::format("{} s (was {:.2f} s)", text::decimal(c.seconds), depth)};
          },
          [&](const C::Cough& c) {
            return Audited{"delay.cough", c.down ? fmt::format("down at {:.2f} s", depth) : std::string("up")};
          },
          [&](const C::Censor& c) {
            return Audited{"delay.censor",
                           c.seconds ? fmt::format("{} s at {:.2f} s", text::decimal(*c.seconds), depth) : at};
          },
          [&](const C::CensorHold& c) {
            // Switching off carries no detail, since the action name already says it.
            return c.on ? Audited{"delay.censor_on", at} : Audited{"delay.censor_off", ""};
          },
          [](const C::CensorForceOff&) {
            return Audited{"delay.censor_force_off", "latch and every pending span dropped"};
          },
          [](const C::Slate& c) { return Audited{"delay.slate", c.on ? "on" : "off"}; },
          [](const C::CensorConfig& c) {
            return Audited{"delay.censor_config",
                           fmt::format("audio {} video {}", c.settings.audio, c.settings.video_mode), false};
          },
          [](const C::MaintainConfig& c) {
            const config::MaintainConfig& m = c.settings;
            return Audited{"delay.maintain_config",
                           m.enabled ? fmt::format("{} · catchup {}", m.mode, m.catchup) : std::string("off"), false};
          },
          [](const C::ScteBlock& c) { return Audited{"scte.block", c.blocked ? "cues blocked" : "cues passing"}; },
      },
      cmd.what);
}

}  // namespace

// ---- Delay commands ----

Status Controller::send_to_delay(Channel& channel, delay::Cmd cmd) {
  // Keeps the engine in place from the lookup to the command. The caller must not hold this op
  // lock already.
  std::lock_guard op(channel.delay.op);
  delay::DelayEngine* engine = channel.delay.engine();
  if (engine == nullptr) return Error(kDelayNotRunning);
  // Only a new depth can be refused here, and it is checked under the same lock against the very
  // engine that will receive it.
  if (const auto* depth = std::get_if<delay::Cmd::Depth>(&cmd.what)) {
    if (Status fits = engine->check_depth(depth->seconds); !fits) return fits;
  }
  // The hook sees only commands that passed the checks, and sees them before the move hands the
  // command to the engine.
  if (options_.delay_command_sent) options_.delay_command_sent(channel.id, cmd);
  engine->command(std::move(cmd));
  return result::ok();
}

Status Controller::delay_command(const audit::Actor& actor, std::uint32_t id, delay::Cmd cmd) {
  auto found = find(id);
  // The command has not been described yet at this point, so the refusal is filed under the
  // general action "delay.command".
  if (!found) {
    audit_->write_ch(actor, id, "delay.command", outcome(found.error(), ""));
    return found.error();
  }
  double depth = 0.0;
  {
    // Only the depth is copied out, so the statistics lock is free again before the channel lock
    // and the engine are involved.
    std::lock_guard lock((*found)->delay_stats->mutex);
    depth = (*found)->delay_stats->stats.depth_s;
  }
  // Stamps who dumped from the actor, replacing whatever the caller put there. It has to happen
  // before the command is moved on.
  if (auto* dump = std::get_if<delay::Cmd::Dump>(&cmd.what)) dump->by = clip::DumpBy::of(actor);
  // Must be built while cmd is still whole, because the lambda below moves it away.
  const Audited entry = audited(cmd, depth);

  Status result = [&]() -> Status {
    std::shared_ptr<Channel> channel = *found;
    // A guarded command looks the channel up again, since it may have been removed in the
    // meantime, and then asks the lock whether this actor may act. Live settings skip both and go
    // to the channel found first.
    if (entry.locked) {
      auto again = find(id);
      if (!again) return again.error();
      channel = *again;
      if (Status allowed = channel->delay_lock.check(actor); !allowed) return allowed;
    }
    return send_to_delay(*channel, std::move(cmd));
  }();
  // One entry for success and refusal alike, under the command's own action name and with the
  // depth from before it ran.
  audit_->write_ch(actor, id, entry.action, outcome(result, entry.detail));
  return result;
}

// ---- The channel lock ----

result::Result<lock::Holder> Controller::lock_delay(const audit::Actor& actor, std::uint32_t id,
                                                    std::string_view holder, std::string_view note) {
  auto found = find(id);
  if (!found) {
    audit_->write_ch(actor, id, "delay.lock", outcome(found.error(), ""));
    return found.error();
  }
  // The lock object decides who may take it; this method adds the lookup and the audit entry,
  // which describes the holder on success and the refusal otherwise.
  auto taken = (*found)->delay_lock.acquire(actor, holder, note);
  audit_->write_ch(actor, id, "delay.lock", taken ? lock::describe(*taken) : outcome(taken.error(), ""));
  return taken;
}

result::Result<lock::Holder> Controller::unlock_delay(const audit::Actor& actor, std::uint32_t id, bool force) {
  auto found = find(id);
  if (!found) {
    audit_->write_ch(actor, id, "delay.unlock", outcome(found.error(), ""));
    return found.error();
  }
  auto released = (*found)->delay_lock.release(actor, force);
  if (!released) {
    audit_->write_ch(actor, id, "delay.unlock", outcome(released.error(), ""));
    return released;
  }
  // The force flag alone does not make a release forced: someone who forces open a lock held under
  // their own principal is audited as a plain "delay.unlock". Only taking it from another
  // principal gives "delay.lock_force".
  const bool forced = force && released->principal != actor.principal;
  audit_->write_ch(actor, id, forced ? "delay.lock_force" : "delay.unlock", lock::describe(*released));
  return released;
}

// ---- Operator cues ----

result::Result<std::string> Controller::insert_operator_cue(const audit::Actor& actor, std::uint32_t id,
                                                            const MakeCue& make) {
  auto found = find(id);
  if (!found) return found.error();
  // The SCTE settings used to build the cue and to test whether SCTE is on come from this one
  // copy, so both agree even if a save happens in between.
  auto record = channel_cfg(id);
  if (!record) return record.error();
  // Refused attempts use their number too.
  const std::uint64_t number = (*found)->cue_seq.fetch_add(1);
  // Built before any permission check, so that a refused attempt can still be audited with the cue
  // it asked for.
  scte::Cue cue = make(record->scte, number);
  // Taken now because the cue is moved into the payload on success, while the description is still
  // needed for the audit entry and the return value.
  const std::string description = cue.describe();

  Status result = [&]() -> Status {
    // The order decides which refusal is reported: a missing channel, then the lock, then SCTE
    // being off, then a delay that is not running.
    auto channel = find(id);
    if (!channel) return channel.error();
    if (Status allowed = (*channel)->delay_lock.check(actor); !allowed) return allowed;
    if (!record->scte.enabled) return Error(kScteOff);
    // Held through the injection, so the delay cannot lose its engine between the lookup and the
    // cue.
    std::lock_guard op((*channel)->delay.op);
    delay::DelayEngine* engine = (*channel)->delay.engine();
    if (engine == nullptr) return Error(kDelayNotRunning);
    if (options_.cue_sent) options_.cue_sent(id, cue);
    return engine->inject(delay::Payload{delay::Payload::Cue{std::move(cue)}});
  }();
  audit_->write_ch(actor, id, "scte.cue", outcome(result, description));
  if (!result) return result.error();
  return description;
}

result::Result<std::string> Controller::insert_cue(const audit::Actor& actor, std::uint32_t id,
                                                   scte::SpliceRequest request) {
  // The lambda changes the request through a reference. That works because insert_operator_cue
  // calls it before returning, while the parameter still exists.
  return insert_operator_cue(actor, id, [&](const config::ScteConfig& scte, std::uint64_t number) {
    // The channel's pre-roll stands in for none; `originate` keeps the
    // immediate kinds at 0 and the others at the floor or above.
    if (request.pre_roll_ms == 0) {
      // The request's field has 16 bits and the setting is wider, so it is capped first: 70000
      // becomes 65535, where the bare cast would wrap to 4464.
      request.pre_roll_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(scte.pre_roll_ms, 65535));
    }
    return scte::Cue::originate(request, number);
  });
}

result::Result<std::string> Controller::insert_time_signal(const audit::Actor& actor, std::uint32_t id,
                                                           const scte::Segmentation35& segmentation,
                                                           std::string_view upid, std::uint32_t pre_roll_ms) {
  return insert_operator_cue(actor, id, [&](const config::ScteConfig& scte, std::uint64_t number) {
    // At the floor or above (`originate_time_signal`).
    const std::uint32_t pre_roll = pre_roll_ms == 0 ? scte.pre_roll_ms : pre_roll_ms;
    return scte::Cue::originate_time_signal(segmentation, scte::Bytes(upid.begin(), upid.end()), pre_roll, number);
  });
}

// ---- Data ----

Status Controller::send_data(const audit::Actor& actor, std::string_view sender, std::string_view text) {
  // Escapes are resolved only for what is sent; the audit entry below keeps the text as it was
  // typed.
  Status result = hub_->send_now(sender, data::unescape(text));
  audit_->write(actor, "data.send", outcome(result, fmt::format("{}: {}", sender, text)));
  return result;
}

// ---- One setting of one channel ----

Status Controller::set_block_enabled(const audit::Actor& actor, std::uint32_t id, std::string_view name,
                                     bool enabled) {
  // Also the audit name for the save and for a failed start, for example "delay.enable" or
  // "encoder.disable".
  const std::string action = fmt::format("{}.{}", name, enabled ? "enable" : "disable");
  // The channel lock covers the delay only, so the encoder and the decoder can be switched while
  // someone else holds it. The check comes before the save, so a refused actor changes neither the
  // document nor the block.
  if (name == kDelay) {
    Status allowed = [&]() -> Status {
      auto found = find(id);
      if (!found) return found.error();
      return (*found)->delay_lock.check(actor);
    }();
    if (!allowed) {
      audit_->write_ch(actor, id, action, outcome(allowed, ""));
      return allowed;
    }
  }
  config::Config document = config();
  auto record = document.channel_mut(id);
  if (!record) return record.error();
  if (name == kEncoder) {
    (*record)->encoder.enabled = enabled;
  } else if (name == kDecoder) {
    (*record)->decoder.enabled = enabled;
  } else if (name == kDelay) {
    (*record)->delay.enabled = enabled;
  } else {
    return Error(fmt::format("unknown block '{}' — encoder|decoder|delay", text::excerpt(name)));
  }
  // The flag is stored before the block is touched: if the save is refused, nothing is started or
  // stopped.
  if (Status saved = save_config_full(actor, std::move(document), action, enabled ? "enabled" : "disabled", true, id);
      !saved) {
    return saved;
  }

  if (!enabled) {
    stop_block(id, name);
    return result::ok();
  }
  // Any other name has already been refused above, so the last arm can only mean the delay.
  Status started = name == kEncoder   ? start_encoder_inner(id)
                   : name == kDecoder ? start_decoder_inner(id)
                                      : start_delay_inner(id);
  // The save is not undone: the channel stays enabled in the document, the log gets a second entry
  // beside "enabled", and the caller gets the start's error.
  if (!started) {
    audit_->write_ch(actor, id, action, fmt::format("enabled, but it would not start: {}", started.error().full()));
  }
  return started;
}

Status Controller::set_fades(const audit::Actor& actor, std::uint32_t id, const FadeChange& change) {
  config::Config document = config();
  auto record = document.channel_mut(id);
  if (!record) return record.error();
  config::DelayConfig& d = (*record)->delay;
  // A field left out of the change keeps its stored value, so a change holding only ms = 250
  // leaves the three switches as they were.
  d.fade_ms = change.ms.value_or(d.fade_ms);
  d.fade_rollout = change.rollout.value_or(d.fade_rollout);
  d.fade_build = change.build.value_or(d.fade_build);
  d.fade_dump = change.dump.value_or(d.fade_dump);
  // Written after the merge, so the entry shows all four resulting values and not just those that
  // were sent. Running delays get them from the push that follows the save.
  std::string detail =
      fmt::format("{} ms rollout={} build={} dump={}", d.fade_ms, d.fade_rollout, d.fade_build, d.fade_dump);
  return save_config_full(actor, std::move(document), "delay.fades", std::move(detail), true, id);
}

Status Controller::set_audio_processing(const audit::Actor& actor, std::uint32_t id, std::string_view name,
                                        audio_proc::AudioProcessingConfig settings) {
  // The query's refusals: the channel first, then the block name.
  if (auto known = audio_processing(id, name); !known) return known.error();
  config::Config document = config();
  auto record = document.channel_mut(id);
  if (!record) return record.error();
  // Must come before settings is moved below. Every name but the encoder's writes the delay's
  // settings there, so the query above decides which names may get this far.
  std::string detail = settings.describe();
  (name == kEncoder ? (*record)->audio.processing : (*record)->delay.audio_processing) = std::move(settings);
  return save_config_full(actor, std::move(document), fmt::format("{}.audio_processing", name), std::move(detail),
                          true, id);
}

}  // namespace quorvel::controller
