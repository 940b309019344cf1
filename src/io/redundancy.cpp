/*
 * Turns what is known about a primary/backup pair into one state, and that state into locks,
 * refusal texts and held-back outputs. The free functions decide from their arguments alone. The
 * class keeps the facts under one mutex, gathers them into a Standing and passes that to the same
 * functions, so state and text come from one moment. Claiming or ending a takeover changes memory
 * only, and persist must follow for a restart to see it. The constructor reads that file back.
 */
#include "io/redundancy.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "alarms/alarm_time.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace quorvel::redundancy {

// The pointer is never read; its type alone selects this overload. The table is built once, on the
// first call.
const record::Table<Persisted>& record_table(const Persisted*) {
  using R = Persisted;
  using record::field;
  // These keys are the file format. Unknown keys are ignored and each key is optional, so after
  // renaming "taken_over" an existing file would read as no takeover and a restart would drop it.
  static const record::Table<R> table{"Persisted",
                                      {
                                          field("taken_over", &R::taken_over),
                                          field("taken_over_unix", &R::taken_over_unix),
                                          field("by", &R::by),
                                      },
                                      record::Forms::object_only};
  return table;
}

namespace {

// The two lock texts.
enum class Lock { following, grace_expired };

std::string reason(Lock kind, const config::RedundancyConfig& config) {
  const std::string_view url = text::trim(config.primary_url);
  if (kind == Lock::following) {
    return fmt::format("this instance is a backup — controls are managed by the primary at {}",
                       url.empty() ? std::string_view("(no primary configured)") : url);
  }
  // The days are rounded for display only: a grace_days of 2.6 reads "3-day", while state_of
  // compares against the exact 224640 seconds.
  return fmt::format(
      "this instance is a backup and its {:.0f}-day local-control window has expired — DUMP and ROLLOUT "
      "remain available; rejoin {} or change the role",
      config.grace_days, url);
}

// True for a backup that has not taken over. Locks, refusals and suppression all ask here, so a
// new state must be placed here once for them to agree.
bool following(State state) {
  return state == State::backup_syncing || state == State::backup_synced || state == State::backup_primary_lost;
}

}  // namespace

// The comparison is exact and built from state_word, so the two cannot drift apart in spelling; an
// unknown word gives false.
bool on_air_word(std::string_view state) {
  return state == state_word(State::backup_taken_over) || state == state_word(State::backup_grace_expired);
}

Role parse_role(std::string_view text) {
  const std::string_view word = text::trim(text);
  if (word == "primary") return Role::primary;
  if (word == "backup") return Role::backup;
  return Role::standalone;
}

std::string_view role_word(Role role) {
  switch (role) {
    case Role::primary: return "primary";
    case Role::backup: return "backup";
    case Role::standalone: break;
  }
  // Reached by standalone, and by a value outside the enumeration.
  return "standalone";
}

std::string_view state_word(State state) {
  switch (state) {
    case State::standalone: return "standalone";
    case State::primary: return "primary";
    case State::backup_syncing: return "backup_syncing";
    case State::backup_synced: return "backup_synced";
    case State::backup_primary_lost: return "backup_primary_lost";
    case State::backup_taken_over: return "backup_taken_over";
    case State::backup_grace_expired: return "backup_grace_expired";
  }
  return "standalone";
}

std::string_view lock_mode(State state) {
  if (following(state)) return "locked_full";
  if (state == State::backup_grace_expired) return "locked_except_exits";
  return "unlocked";
}

// The order of the tests is the precedence. The role comes first, so a takeover flag counts only
// for a backup; takeover then outranks contact, so a primary that answers again does not by itself
// lock a backup that is on air.
State state_of(const Standing& s) {
  switch (s.role) {
    case Role::primary: return State::primary;
    case Role::standalone: return State::standalone;
    case Role::backup: break;
  }
  if (s.taken_over) {
    // A grace of 0 (or not a number) never expires.
    if (!(s.grace_days > 0.0) || !s.taken_over_for_s) return State::backup_taken_over;
    // The limit itself still counts as inside the window: with grace_days 7, 604800 seconds gives
    // backup_taken_over and anything above gives backup_grace_expired.
    return *s.taken_over_for_s > s.grace_days * 86400.0 ? State::backup_grace_expired : State::backup_taken_over;
  }
  if (!s.connected) return State::backup_primary_lost;
  return s.synced ? State::backup_synced : State::backup_syncing;
}

// The action matters only once the grace has expired: "delay.dump" and "delay.rollout" then pass
// and "delay.build" is refused. A following backup refuses even those two.
std::optional<std::string> refusal(State state, const config::RedundancyConfig& config, std::string_view action) {
  if (following(state)) return reason(Lock::following, config);
  if (state == State::backup_grace_expired && action != "delay.dump" && action != "delay.rollout") {
    return reason(Lock::grace_expired, config);
  }
  return std::nullopt;
}

std::optional<std::string> lock_reason(State state, const config::RedundancyConfig& config) {
  if (following(state)) return reason(Lock::following, config);
  if (state == State::backup_grace_expired) return reason(Lock::grace_expired, config);
  return std::nullopt;
}

// An expired grace does not hold outputs back: this backup is still the one that took over, so
// only its controls are restricted.
std::optional<std::string> suppression(State state, const config::RedundancyConfig& config) {
  if (!following(state) || !config.suppress_external_outputs) return std::nullopt;
  const std::string_view url = text::trim(config.primary_url);
  return fmt::format("this instance is a backup of {} (redundancy.suppress_external_outputs)",
                     url.empty() ? std::string_view("a primary") : url);
}

std::string persisted_text(const Persisted& persisted) {
  return record::to_text(persisted, json::Layout::pretty);
}

result::Result<Persisted> read_persisted(std::string_view text) {
  auto value = json::parse(text, {json::DuplicateKeys::refuse});
  if (!value) return value.error();
  return record::from_value<Persisted>(*value);
}

// ---- The record

Redundancy::Redundancy(config::RedundancyConfig config, const std::string& config_path, Clock clock)
    : state_path_((std::filesystem::path(config_path).parent_path() / kStateFile).string()),
      clock_(std::move(clock)),
      config_(std::move(config)) {
  // A missing or unreadable file is a backup that never took over.
  Persisted persisted;
  if (auto text = files::read_all(state_path_)) {
    if (auto read = read_persisted(*text)) persisted = std::move(*read);
  }
  // Zero in the file stands for no time, so the optional stays empty then.
  if (persisted.taken_over_unix > 0.0) taken_over_unix_ = persisted.taken_over_unix;
  taken_over_by_ = persisted.by;
  // The saved flag counts only while the configured role is still backup.
  if (persisted.taken_over && parse_role(config_.role) == Role::backup) {
    spdlog::warn(
        "redundancy: this backup was in takeover when it last stopped — staying in takeover (rejoin to hand "
        "control back)");
    taken_over_ = true;
    // A monotonic reading has no meaning in another process run, so the window restarts here,
    // while taken_over_unix_ keeps the wall-clock time of the original takeover.
    taken_over_at_ = clock_();
  }
}

void Redundancy::configure(const config::RedundancyConfig& config) {
  Role old_role, new_role;
  bool ended_takeover = false;
  {
    std::lock_guard lock(mutex_);
    // Roles are compared after parsing, so " backup " against "backup" is no change. URL and token
    // are compared as raw text, where an added space does count.
    old_role = parse_role(config_.role);
    new_role = parse_role(config.role);
    const bool primary_changed = config_.primary_url != config.primary_url || config_.token != config.token;
    config_ = config;
    if (old_role != new_role || primary_changed) {
      connected_ = false;
      synced_ = false;
      digest_.clear();
      last_contact_.reset();
      lost_since_.reset();
      primary_back_ = false;
      // Lets an answer to a poll sent under the old settings be recognised as outdated.
      ++generation_;
    }
    // A new URL or token alone leaves a takeover in force; only leaving the backup role ends it.
    if (old_role != new_role && new_role != Role::backup && taken_over_) {
      taken_over_ = false;
      taken_over_at_.reset();
      taken_over_unix_.reset();
      taken_over_by_.clear();
      ended_takeover = true;
    }
  }
  if (old_role != new_role) spdlog::info("redundancy: role {} -> {}", role_word(old_role), role_word(new_role));
  // Must stay outside the locked block: persist takes the same non-recursive mutex and would
  // deadlock.
  if (ended_takeover) persist();
}

Standing Redundancy::standing_locked() const {
  Standing s;
  s.role = parse_role(config_.role);
  s.connected = connected_;
  s.synced = synced_;
  s.taken_over = taken_over_;
  s.grace_days = config_.grace_days;
  // The clock runs with the mutex held, so it must not call back into this record.
  if (taken_over_at_) s.taken_over_for_s = std::chrono::duration<double>(clock_() - *taken_over_at_).count();
  return s;
}

State Redundancy::state() const {
  std::lock_guard lock(mutex_);
  return state_of(standing_locked());
}

config::RedundancyConfig Redundancy::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::optional<std::string> Redundancy::refuse_control(std::string_view action) const {
  std::lock_guard lock(mutex_);
  return refusal(state_of(standing_locked()), config_, action);
}

std::optional<std::string> Redundancy::locked_reason() const {
  std::lock_guard lock(mutex_);
  return lock_reason(state_of(standing_locked()), config_);
}

std::optional<std::string> Redundancy::suppress_outputs_reason() const {
  std::lock_guard lock(mutex_);
  return suppression(state_of(standing_locked()), config_);
}

std::string Redundancy::ndi_suffix() const {
  std::lock_guard lock(mutex_);
  return ndi_suffix_locked();
}

// Tests the flag and not the state, so the suffix also stays off after the grace has expired.
std::string Redundancy::ndi_suffix_locked() const {
  if (parse_role(config_.role) == Role::backup && !taken_over_) return config_.ndi_name_suffix;
  return "";
}

std::string Redundancy::digest() const {
  std::lock_guard lock(mutex_);
  return digest_;
}

bool Redundancy::taken_over() const {
  std::lock_guard lock(mutex_);
  return taken_over_;
}

bool Redundancy::primary_back() const {
  std::lock_guard lock(mutex_);
  return taken_over_ && primary_back_;
}

Redundancy::Loss Redundancy::note_failure(std::string_view error) {
  std::lock_guard lock(mutex_);
  connected_ = false;
  synced_ = false;
  last_error_ = std::string(error);
  primary_back_ = false;
  const auto now = clock_();
  // Only the first failure sets the start: failures at 0, 5 and 10 seconds return 0, 5 and 10. The
  // digest is left alone, since losing contact does not change which configuration is held.
  if (!lost_since_) lost_since_ = now;
  return Loss{std::chrono::duration<double>(now - *lost_since_).count(), taken_over_};
}

void Redundancy::forget_digest() {
  std::lock_guard lock(mutex_);
  digest_.clear();
}

std::uint64_t Redundancy::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Tests and update share one lock, so of two simultaneous claims one succeeds and the other gets
// "already taken over".
result::Status Redundancy::claim_takeover(std::string_view author, bool automatic) {
  std::lock_guard lock(mutex_);
  if (parse_role(config_.role) != Role::backup) return result::Error("not configured as a backup");
  if (taken_over_) return result::Error("already taken over");
  if (!automatic && connected_) {
    return result::Error("the primary is answering — takeover is for a primary that is gone");
  }
  taken_over_ = true;
  // A system clock set before 1970 is stored as 0, which reads back as no time.
  taken_over_unix_ = std::max(0.0, alarms::unix_now());
  taken_over_at_ = clock_();
  taken_over_by_ = std::string(author);
  primary_back_ = false;
  return result::ok();
}

result::Status Redundancy::end_takeover() {
  std::lock_guard lock(mutex_);
  if (parse_role(config_.role) != Role::backup) return result::Error("not configured as a backup");
  if (!taken_over_) return result::Error("this backup has not taken over");
  taken_over_ = false;
  // With contact cleared the state becomes backup_primary_lost, so the controls lock at once,
  // before the next poll.
  connected_ = false;
  synced_ = false;
  primary_back_ = false;
  taken_over_at_.reset();
  taken_over_unix_.reset();
  taken_over_by_.clear();
  digest_.clear();
  ++generation_;
  return result::ok();
}

// Copies the fields under the lock and writes after releasing it, so a slow disk does not hold up
// callers asking for the state.
void Redundancy::persist() const {
  Persisted persisted;
  {
    std::lock_guard lock(mutex_);
    persisted.taken_over = taken_over_;
    persisted.taken_over_unix = taken_over_unix_.value_or(0.0);
    persisted.by = taken_over_by_;
  }
  // A save that was killed left its temporary file; the next one clears it.
  const std::filesystem::path path(state_path_);
  // A bare file name has no parent path, so the current directory is named explicitly. The filter
  // limits the clearing to this state file's leftovers.
  files::remove_stale_temps(path.has_parent_path() ? path.parent_path().string() : ".",
                            [](std::string_view target) { return target == kStateFile; });
  if (auto written = files::write_atomic(state_path_, persisted_text(persisted)); !written) {
    spdlog::warn("redundancy: cannot write {}: {}", state_path_, written.error().reason());
  }
}

}  // namespace quorvel::redundancy
