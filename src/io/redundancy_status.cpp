// The redundancy record's published side: the status document, the two
// recorders that feed it (a backup's contact with its primary, a primary's
// table of the backups that poll it) and that table's records.
#include <algorithm>
#include <chrono>
#include <string>

#include "alarms/alarm_time.hpp"
#include "base/record.hpp"
#include "io/redundancy.hpp"

namespace quorvel::redundancy {

// Keeps the redundancy record under one mutex and publishes it as JSON. note_contact writes the
// backup's view of its primary and note_child fills the table of polling backups; status,
// backups_on_air and children read them back. Each of these takes mutex_ itself, while a method
// ending in _locked expects its caller to hold it. Ages are mostly measured on the steady clock_,
// and UTC texts come from the wall clock, so both kinds of time are stored side by side.
const record::Table<Child>& record_table(const Child*) {
  using R = Child;
  using record::field;
  // Built once, on the first call. A child's last_poll and interval are not listed, so they steer
  // expiry and eviction but do not reach the JSON.
  static const record::Table<R> table{"Child",
                                      {
                                          field("name", &R::name),
                                          field("address", &R::address),
                                          field("version", &R::version),
                                          field("state", &R::state),
                                          field("first_seen_utc", &R::first_seen_utc),
                                          field("last_seen_utc", &R::last_seen_utc),
                                          field("polls", &R::polls),
                                          field("digest", &R::digest),
                                      },
                                      record::Forms::object_only};
  return table;
}

namespace {

using Instant = std::chrono::steady_clock::time_point;

double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

// Seconds since `since`, or null.
json::Value ago(const std::optional<Instant>& since, Instant now) {
  return since ? json::Value(seconds_between(*since, now)) : json::Value();
}

json::Value utc_or_null(const std::optional<double>& unix) {
  return unix ? json::Value(alarms::utc_string(*unix)) : json::Value();
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

bool follows_primary(State state) {
  return state == State::backup_syncing || state == State::backup_synced || state == State::backup_primary_lost;
}

}  // namespace

// One lock, one clock reading and one derived state serve the whole document, so its fields agree
// with each other.
json::Value Redundancy::status() const {
  std::lock_guard lock(mutex_);
  const Instant now = clock_();
  const Standing standing = standing_locked();
  const State state = state_of(standing);

  json::Value children = json::Value::array();
  for (const auto& [id, child] : children_) children.push_back(record::to_value(child));

  // Stays null without a positive grace limit or before a takeover. With grace_days 2 and a
  // takeover 3600 s ago, 172800 - 3600 leaves 169200 s; once the time is used up it stays at 0.
  json::Value grace_left;
  if (config_.grace_days > 0.0 && taken_over_at_) {
    grace_left = std::max(0.0, config_.grace_days * 86400.0 - seconds_between(*taken_over_at_, now));
  }
  // Only a Unix time is kept for the last sync, so this age is a wall-clock difference and shifts
  // when that clock is set.
  json::Value last_sync_ago;
  if (last_sync_unix_) last_sync_ago = alarms::unix_now() - *last_sync_unix_;

  // A backup whose grace ran out no longer follows the primary, yet its controls are locked, so
  // that state is added here.
  const bool locked = follows_primary(state) || state == State::backup_grace_expired;
  json::Value doc = json::Value::object();
  doc["applies"] = applies_;
  doc["backups_on_air"] = backups_on_air_locked(now);
  doc["children"] = std::move(children);
  doc["connected"] = connected_;
  doc["controls_locked"] = locked;
  doc["digest"] = digest_;
  doc["grace_days"] = config_.grace_days;
  doc["grace_left_s"] = std::move(grace_left);
  doc["last_contact_ago_s"] = ago(last_contact_, now);
  doc["last_error"] = last_error_;
  doc["last_sync_ago_s"] = std::move(last_sync_ago);
  doc["last_sync_utc"] = utc_or_null(last_sync_unix_);
  doc["lock_mode"] = std::string(lock_mode(state));
  doc["ndi_suffix"] = ndi_suffix_locked();
  doc["outputs_suppressed"] = suppression(state, config_).has_value();
  doc["polls"] = polls_;
  doc["primary_back"] = taken_over_ && primary_back_;
  doc["primary_lost_for_s"] = ago(lost_since_, now);
  doc["primary_url"] = config_.primary_url;
  doc["reason"] = text_or_null(lock_reason(state, config_));
  doc["role"] = std::string(role_word(standing.role));
  doc["schema"] = kStatusSchema;
  doc["state"] = std::string(state_word(state));
  doc["suppress_external_outputs"] = config_.suppress_external_outputs;
  doc["synced"] = synced_;
  doc["taken_over"] = taken_over_;
  doc["taken_over_by"] = taken_over_by_;
  doc["taken_over_utc"] = utc_or_null(taken_over_unix_);
  doc["takeover_after_s"] = config_.takeover_after_s;
  return doc;
}

// Records one successful poll. An empty digest leaves the previous one standing. An unchanged
// answer that names a digest also counts as synced, but only an applied document moves
// last_sync_unix_ and applies_.
void Redundancy::note_contact(std::string_view digest, bool applied) {
  std::lock_guard lock(mutex_);
  connected_ = true;
  ++polls_;
  last_contact_ = clock_();
  lost_since_.reset();
  last_error_.clear();
  if (!digest.empty()) digest_ = std::string(digest);
  if (applied) {
    ++applies_;
    synced_ = true;
    last_sync_unix_ = alarms::unix_now();
  } else if (!digest.empty()) {
    synced_ = true;
  }
  // Contact after a takeover only raises this flag; taken_over_ stays set, so hearing the primary
  // again does not end the takeover here.
  if (taken_over_) primary_back_ = true;
}

void Redundancy::note_child(std::string_view id, std::string_view name, std::string_view address,
                            std::string_view version, std::string_view state, std::string_view digest,
                            std::chrono::steady_clock::duration interval) {
  const std::string seen = alarms::utc_string(alarms::unix_now());
  std::lock_guard lock(mutex_);
  // A known id is updated in place and keeps its first_seen_utc and poll count; an owned key is
  // made only for a new one.
  auto it = children_.find(id);
  if (it == children_.end()) {
    Child fresh;
    fresh.first_seen_utc = seen;
    it = children_.emplace(std::string(id), std::move(fresh)).first;
  }
  Child& child = it->second;
  child.name = std::string(name);
  child.address = std::string(address);
  child.version = std::string(version);
  child.state = std::string(state);
  child.digest = std::string(digest);
  child.last_seen_utc = seen;
  child.last_poll = clock_();
  child.interval = interval;
  ++child.polls;
  // Checked after the insert, so one removal restores the limit. The caller has just been stamped
  // with the current time, which makes the child silent for longest the one to go. The reference
  // child must not be used after the erase.
  if (children_.size() > kMaxChildren) {
    const auto oldest = std::min_element(children_.begin(), children_.end(), [](const auto& a, const auto& b) {
      return a.second.last_poll < b.second.last_poll;
    });
    children_.erase(oldest);
  }
}

std::vector<std::string> Redundancy::backups_on_air_locked(Instant now) const {
  std::vector<std::string> names;
  for (const auto& [id, child] : children_) {
    // The reported state alone is not enough: a backup that stopped polling drops out once its own
    // interval plus kOnAirGrace has passed, although its record stays in the table.
    if (on_air_word(child.state) && now - child.last_poll <= child.interval + kOnAirGrace) names.push_back(child.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Redundancy::backups_on_air() const {
  std::lock_guard lock(mutex_);
  return backups_on_air_locked(clock_());
}

std::vector<Child> Redundancy::children() const {
  std::vector<Child> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(children_.size());
    for (const auto& [id, child] : children_) out.push_back(child);
  }
  // Sorts the copies after the lock is released, so recorders do not wait for it. Children with
  // equal names keep their table order.
  std::stable_sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

}  // namespace quorvel::redundancy
