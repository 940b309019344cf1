// The configuration write path, the adoption of documents the store wrote
// (reset and restores), the reconciliation of the run-time channel list, the
// live push to running blocks, and the channel list edits.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "control/controller.hpp"
#include "auth/auth_secret.hpp"
#include "io/redundancy_sync.hpp"

namespace quorvel::controller {

namespace {

using result::Error;
using result::Status;

// Shared by save_locked and restore_config, so a first administrator made by a save and one made
// by a restore leave the same audit text.
constexpr std::string_view kBootstrapped = "auth enabled with no users: created 'admin' with a one-time password";

}  // namespace

// Both documents go through to_value, so the comparison sees what would be written as JSON and not
// the C++ fields. The walk follows the old document's top-level keys: a key counts as changed when
// the new document lacks it or holds another value. The names come out in key order, whatever the
// order of the edits.
std::vector<std::string> changed_sections(const config::Config& old, const config::Config& now) {
  const json::Value before = old.to_value();
  const json::Value after = now.to_value();
  std::vector<std::string> names;
  // A document that does not serialise to an object has no sections to name, and the callers turn
  // the empty list into "no change" or "nothing".
  if (!before.is_object() || !after.is_object()) return names;
  // nlohmann keeps object members sorted by their bytes.
  for (auto it = before.begin(); it != before.end(); ++it) {
    const auto other = after.find(it.key());
    if (other == after.end() || !json::same(it.value(), *other)) names.push_back(it.key());
  }
  return names;
}

// ---- The write path ----

Status Controller::save_config_full(const audit::Actor& actor, config::Config candidate, std::string_view action,
                                    std::optional<std::string> detail, bool keep_accounts, std::uint32_t channel) {
  // Held over the whole save, so two writers cannot interleave between checking, storing and
  // following the document. A caller that already holds write_mutex_ goes to save_locked directly,
  // as apply_synced_config does.
  std::lock_guard write(write_mutex_);
  return save_locked(actor, std::move(candidate), action, std::move(detail), keep_accounts, channel);
}

// The caller holds write_mutex_. Up to the store's save the steps work on candidate, and a refusal
// leaves live_ and the running blocks on the old document. keep_accounts tells an operator's save
// (true) from a mirrored one (false): it decides whose accounts are kept, which checks apply and
// whether the memory ceiling refuses or only warns.
Status Controller::save_locked(const audit::Actor& actor, config::Config candidate, std::string_view action,
                               std::optional<std::string> detail, bool keep_accounts, std::uint32_t channel) {
  // A mirrored document's refusal quotes the primary's texts (a channel's
  // name, say): its audit entry and the caller get a readable line of
  // bounded length.
  auto refuse = [&](const Error& error) -> Status {
    const Error shown = keep_accounts ? error : Error(text::excerpt(error.full()));
    audit_->write_ch(actor, channel, action, outcome(shown, ""));
    return shown;
  };

  if (keep_accounts) {
    // Accounts change only through the account operations.
    std::lock_guard lock(config_mutex_);
    candidate.auth.users = live_.auth.users;
    candidate.auth.api_clients = live_.auth.api_clients;
  }
  // Runs after the live accounts were copied in, so what is validated is the document that would
  // be stored, not the caller's idea of the users.
  if (Status valid = config::Config::validate(candidate); !valid) return refuse(valid.error());
  // An operator's edit may not set a delay number that delay's start
  // refuses; one the live document already holds stays, so that it blocks
  // no other save. A mirrored document is taken as the primary holds it.
  if (keep_accounts) {
    if (Status edits = config::Config::validate_delay_edits(candidate, config()); !edits) {
      return refuse(edits.error());
    }
    // Comes after the general validation, because it compares against running channels and may
    // quote their present state in the refusal.
    if (Status fits = running_depths_fit(candidate); !fits) return refuse(fits.error());
  }

  // Worked out once and used twice: here to refuse or warn, and at the end to extend the audit
  // text of a mirrored save.
  const std::optional<std::string> over_ceiling = capacity_warning(candidate);
  if (over_ceiling) {
    if (keep_accounts) return refuse(Error(*over_ceiling));
    spdlog::warn(
        "capacity: the primary's channels exceed this box's ceiling — {}; mirroring anyway, but size this box "
        "before a takeover",
        *over_ceiling);
  }

  // Has to precede the save, so that an administrator created here is part of the stored document
  // and of live_. The flag is kept because the audit entry is written only once the save has
  // succeeded.
  const bool bootstrapped = auth::bootstrap_admin(candidate, path_).has_value();

  if (options_.before_save) options_.before_save();
  // The turning point: a failure here is audited and returned while live_, the channel list and
  // the blocks still follow the old document.
  if (auto saved = store_.save(candidate, actor.principal, actor.origin.word()); !saved) {
    return refuse(Error(fmt::format("save: {}", saved.error().full())));
  }

  // Saved: nothing below refuses.
  clips_.configure(candidate.clips);
  redundancy_->configure(candidate.redundancy);
  std::vector<std::string> changed;
  {
    // Comparing and replacing share one hold of the lock. The comparison must come first, since
    // set_live_locked overwrites the document it compares against.
    std::lock_guard lock(config_mutex_);
    changed = changed_sections(live_, candidate);
    set_live_locked(candidate);
  }
  if (bootstrapped) {
    audit_->write(audit::Actor::system("config"), "user.bootstrap", kBootstrapped);
  }
  // The list is brought in line before the push, because push_live walks the channels that exist
  // at run time; channels the document dropped have been stopped and taken out by then.
  reconcile_channels(candidate);
  push_live(candidate);

  // A caller's detail wins over the computed list. Without one, changed sections a and b give
  // "changed: a, b", and a save that altered nothing is still audited, as "no change".
  std::string text = detail ? std::move(*detail)
                            : (changed.empty() ? std::string("no change")
                                               : fmt::format("changed: {}", text::join(changed, ", ")));
  // Only a mirrored document gets here with over_ceiling set; an operator's save was refused
  // above.
  if (over_ceiling) text += fmt::format(" — over this box's memory ceiling: {}", *over_ceiling);
  audit_->write_ch(actor, channel, action, text);
  return result::ok();
}

// Checks new delay numbers against delays that are running now. A channel is skipped when it is
// new, when its source changes, when neither depth_s nor max_memory_mb changes, or when its delay
// is not running. Going from 30 to 60 s on a running delay with the same source is checked; the
// same edit together with a new source is not. The first channel that does not fit ends the loop.
Status Controller::running_depths_fit(const config::Config& candidate) const {
  // One copy for the whole loop, so each channel is compared with the same stored document and
  // config_mutex_ is not held during the checks.
  const config::Config live = config();
  for (const auto& c : candidate.channels) {
    auto stored = live.channel(c.id);
    if (!stored) continue;
    const config::DelayConfig& was = (*stored)->delay;
    if (c.delay.source != was.source ||
        (c.delay.depth_s == was.depth_s && c.delay.max_memory_mb == was.max_memory_mb)) {
      continue;
    }
    auto channel = find(c.id);
    if (!channel || !(*channel)->delay_running()) continue;
    if (Status fits = delay::check_depth(c.delay.depth_s, c.delay.max_memory_mb, (*channel)->delay_stats->snapshot());
        !fits) {
      // The label goes in front because the document may hold several channels and the check
      // itself is given only numbers.
      return Error(fmt::format("{}: {}", c.label(), fits.error().full()));
    }
  }
  return result::ok();
}

// The plain operator save: no detail, so the audit text lists the changed sections, and channel 0
// because the edit is not tied to one channel.
Status Controller::save_config(const audit::Actor& actor, config::Config candidate) {
  return save_config_full(actor, std::move(candidate), "config.save", std::nullopt, true, 0);
}

result::Result<bool> Controller::apply_synced_config(const audit::Actor& actor, config::Config candidate) {
  // Taken before the comparison, so that no other save or adoption comes between finding a
  // difference and storing the new document.
  std::lock_guard write(write_mutex_);
  std::vector<std::string> changed;
  {
    std::lock_guard lock(config_mutex_);
    // An identical document returns false with no store write, no audit entry and no push, so
    // repeated syncs of an unchanged primary cost one comparison.
    if (candidate == live_) return false;
    changed = changed_sections(live_, candidate);
  }
  const std::string list = changed.empty() ? std::string("nothing") : text::join(changed, ", ");
  // keep_accounts is false, so the primary's users and API clients replace the local ones. The
  // list is built beforehand because a given detail replaces the text save_locked would compute.
  Status saved = save_locked(actor, std::move(candidate), "config.sync",
                             fmt::format("mirrored from the primary — changed: {}", list), false, 0);
  if (!saved) return saved.error();
  return true;
}

// ---- Documents the store wrote ----

void Controller::adopt(config::Config document) {
  std::lock_guard write(write_mutex_);
  adopt_locked(document);
}

// The second half of a save, for a document the store has already written: it neither validates,
// stores nor audits. The caller holds write_mutex_. As in save_locked, live_ is replaced first,
// then the channel list follows, then the running blocks get their settings.
void Controller::adopt_locked(const config::Config& document) {
  clips_.configure(document.clips);
  redundancy_->configure(document.redundancy);
  {
    // Ends the sessions of replaced accounts before the channels, whose
    // blocks may take a while to stop.
    std::lock_guard lock(config_mutex_);
    set_live_locked(document);
  }
  reconcile_channels(document);
  push_live(document);
}

// Common tail of reset and both restores. The store call is an argument, so it has finished before
// this body starts; callers therefore take write_mutex_ first, which covers the write and the
// adoption together. On failure nothing is adopted and the error is audited behind the refused
// prefix, such as "refused: " or "entry 7 refused: ".
result::Result<config::Config> Controller::adopt_written(const audit::Actor& actor, std::string_view action,
                                                         result::Result<config::Config> written,
                                                         std::string_view refused, std::string_view done) {
  if (!written) {
    audit_->write(actor, action, fmt::format("{}{}", refused, written.error().full()));
    return written.error();
  }
  adopt_locked(*written);
  audit_->write(actor, action, done);
  return written;
}

result::Result<config::Config> Controller::reset_config(const audit::Actor& actor, bool keep_local) {
  std::lock_guard write(write_mutex_);
  return adopt_written(actor, "config.reset", store_.reset(keep_local, actor.principal), "refused: ",
                       fmt::format("factory defaults, keep_local={}", keep_local));
}

result::Result<config::Config> Controller::restore_backup(const audit::Actor& actor, std::string_view body,
                                                          bool keep_local) {
  std::lock_guard write(write_mutex_);
  return adopt_written(actor, "config.restore_backup", store_.restore_backup(body, keep_local, actor.principal),
                       "refused: ", fmt::format("keep_local={}", keep_local));
}

result::Result<config::Config> Controller::restore_config(const audit::Actor& actor, std::string_view id) {
  std::lock_guard write(write_mutex_);
  // Set from inside the callback while the store prepares the entry, and read only after
  // adopt_written has returned.
  bool bootstrapped = false;
  // Account changes take no snapshot, so an entry's accounts may be older
  // than the live ones (deleted users, old passwords): the live ones stay,
  // as in an operator save.
  const auto keep_accounts = [&](config::Config& entry) {
    {
      std::lock_guard lock(config_mutex_);
      entry.auth.users = live_.auth.users;
      entry.auth.api_clients = live_.auth.api_clients;
    }
    // An entry with access control on after a reset left no users: the
    // first administrator, as a save would make it.
    if (entry.auth.enabled && entry.auth.users.empty() && config::Config::validate(entry)) {
      bootstrapped = auth::bootstrap_admin(entry, path_).has_value();
    }
  };
  auto restored = adopt_written(actor, "config.restore", store_.restore(id, actor.principal, keep_accounts),
                                fmt::format("entry {} refused: ", id), fmt::format("history entry {}", id));
  // Needs both: an administrator made for an entry that was then refused never became part of the
  // live document, so no entry claims it.
  if (restored && bootstrapped) audit_->write(audit::Actor::system("config"), "user.bootstrap", kBootstrapped);
  return restored;
}

std::vector<store::HistoryEntry> Controller::config_history() const { return store_.history(); }

// ---- Following the document ----

void Controller::reconcile_channels(const config::Config& document) {
  // Besides telling which channels should exist, the order of these ids becomes the order of the
  // run-time list.
  const std::vector<std::uint32_t> ids = document.channel_ids();
  std::vector<std::uint32_t> added;
  std::vector<std::shared_ptr<Channel>> removed;
  {
    std::lock_guard lock(channels_mutex_);
    for (std::uint32_t id : ids) {
      // A channel that is already listed keeps its object, and with it its blocks, lock and
      // statistics; only unknown ids get a new one.
      const bool known = std::any_of(channel_list_.begin(), channel_list_.end(),
                                     [id](const auto& channel) { return channel->id == id; });
      if (!known) {
        channel_list_.push_back(Channel::make(id));
        added.push_back(id);
      }
    }
    // The index of an id in the document, or ids.size() when it is absent. With ids {1, 3, 4}, 3
    // gives 1 and 2 gives 3, which marks channel 2 as gone.
    auto position = [&](std::uint32_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    const auto gone = std::stable_partition(channel_list_.begin(), channel_list_.end(), [&](const auto& channel) {
      return position(channel->id) < static_cast<std::ptrdiff_t>(ids.size());
    });
    // Copies the shared pointers before the erase, so the dropped channels stay alive until their
    // blocks are stopped below.
    removed.assign(gone, channel_list_.end());
    channel_list_.erase(gone, channel_list_.end());
    // Follows a reordered document: ids {3, 1} turn a list of 1, 3 into 3, 1. No absent id is left
    // at this point, so each position is a real index.
    std::stable_sort(channel_list_.begin(), channel_list_.end(),
                     [&](const auto& a, const auto& b) { return position(a->id) < position(b->id); });
  }
  for (std::uint32_t id : added) spdlog::info("channel {}: added by configuration", id);

  // Outside the list's lock: readers never wait for a block to stop.
  for (const auto& channel : removed) {
    for (std::string_view block : {kEncoder, kDecoder, kDelay}) {
      if (channel->block_running(block)) stop_block_of(*channel, block);
    }
    // After the blocks have been stopped, so that alarms raised by a block on its way down are
    // cleared too.
    const std::size_t cleared = alarms_.clear_channel(channel->id);
    spdlog::info("channel {}: removed by configuration — its blocks were stopped{}", channel->id,
                 cleared > 0 ? fmt::format(", {} alarm(s) cleared", cleared) : std::string());
  }
}

void Controller::push_live(const config::Config& document) {
  for (const auto& channel : channels()) {
    auto record = document.channel(channel->id);
    // A listed channel without a record in this document has no settings to push.
    if (!record) continue;
    const config::DelayConfig& d = (*record)->delay;
    {
      // The block's op lock keeps the engine pointer usable while the commands go out. It is
      // released before the encoder's lock is taken, so the two are not held together here.
      std::lock_guard op(channel->delay.op);
      if (delay::DelayEngine* engine = channel->delay.engine()) {
        // The whole set of live settings goes to a running delay on each push, changed or not, so
        // an engine ends up with the document's values without a comparison per field.
        const delay::Cmd commands[] = {
            {delay::Cmd::Fades{{d.fade_ms, d.fade_rollout, d.fade_build, d.fade_dump}}},
            {delay::Cmd::Fill{d.fill}},
            {delay::Cmd::AudioProcessing{d.audio_processing}},
            {delay::Cmd::CensorConfig{d.censor}},
            {delay::Cmd::MaintainConfig{d.maintain}},
        };
        for (const delay::Cmd& cmd : commands) {
          if (options_.delay_command_sent) options_.delay_command_sent(channel->id, cmd);
          engine->command(cmd);
        }
      }
    }
    std::lock_guard op(channel->encoder.op);
    if (engine::Engine* engine = channel->encoder.engine()) engine->set_audio_processing((*record)->audio.processing);
  }
}

// ---- The channel list ----

result::Result<std::uint32_t> Controller::add_channel(const audit::Actor& actor, std::string_view name) {
  config::Config document = config();
  auto id = document.next_channel_id();
  // Refused before any save is tried, so the entry has to be written here; later refusals are
  // audited by save_locked.
  if (!id) {
    audit_->write(actor, "channel.add", outcome(id.error(), ""));
    return id.error();
  }
  config::ChannelConfig record = config::ChannelConfig::make(*id);
  // A name of nothing but blanks counts as none and leaves the name that make gave the record.
  if (const std::string_view given = text::trim(name); !given.empty()) record.name = std::string(given);
  // Built before the record is moved into the document, as its name is gone from here afterwards.
  const std::string detail = fmt::format("channel {} '{}'", *id, record.name);
  document.channels.push_back(std::move(record));
  if (Status saved = save_config_full(actor, std::move(document), "channel.add", detail, true, 0); !saved) {
    return saved.error();
  }
  return *id;
}

Status Controller::remove_channel(const audit::Actor& actor, std::uint32_t id) {
  config::Config document = config();
  // An unknown id is reported as such even when only one channel is left; the last-channel rule
  // applies to ids that exist.
  Status allowed = [&]() -> Status {
    if (auto found = document.channel(id); !found) return found.error();
    if (document.channels.size() == 1) return Error("the last channel cannot be removed");
    return result::ok();
  }();
  if (!allowed) {
    audit_->write_ch(actor, id, "channel.remove", outcome(allowed, ""));
    return allowed;
  }

  std::erase_if(document.channels, [id](const config::ChannelConfig& c) { return c.id == id; });
  // Rows that name the channel go with it, or the saved document would point at a channel it no
  // longer has.
  const auto names_it = [id](const auto& row) { return row.channel == id; };
  const std::size_t gpio_rows = std::erase_if(document.gpio.inputs, names_it) +
                                std::erase_if(document.gpio.outputs, names_it);
  // Routes that do not ride a delay keep their channel.
  const std::size_t routes = std::erase_if(
      document.data.routes, [id](const config::DataRouteCfg& r) { return r.delayed && r.channel == id; });

  // The counts appear only when something was dropped: channel 3 with two inputs, one output and
  // one delayed route reads "channel 3, 3 GPIO row(s) dropped, 1 data route(s) dropped".
  const std::string detail =
      fmt::format("channel {}{}{}", id, gpio_rows > 0 ? fmt::format(", {} GPIO row(s) dropped", gpio_rows) : "",
                  routes > 0 ? fmt::format(", {} data route(s) dropped", routes) : "");
  return save_config_full(actor, std::move(document), "channel.remove", detail, true, id);
}

Status Controller::rename_channel(const audit::Actor& actor, std::uint32_t id, std::string_view name) {
  // Trimmed once, so the name that is validated, audited and stored is the same text.
  const std::string_view trimmed = text::trim(name);
  if (Status valid = config::validate_channel_name(trimmed); !valid) return valid;
  const std::string detail = fmt::format("channel {} → '{}'", id, trimmed);
  config::Config document = config();
  auto record = document.channel_mut(id);
  if (!record) return record.error();
  (*record)->name = std::string(trimmed);
  return save_config_full(actor, std::move(document), "channel.rename", detail, true, 0);
}

}  // namespace quorvel::controller
