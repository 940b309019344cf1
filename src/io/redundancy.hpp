// The redundancy record: this installation's role in a primary/backup pair,
// what it has learned about the pair, the seven states that follow from
// both, the answers the surfaces need (whether a control may run and, if
// not, why; whether outputs are held back; the NDI name suffix in force)
// and the file "redundancy-state.json" that keeps a backup's takeover across
// a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace quorvel::redundancy {

enum class Role : std::uint8_t { standalone, primary, backup };

// The configured role text, trimmed, matched exactly: "primary", "backup",
// and standalone for every other text ("Backup" included).
Role parse_role(std::string_view text);
// "standalone", "primary" or "backup".
std::string_view role_word(Role role);

// In their fixed order; the number is the state's position.
enum class State : std::uint8_t {
  standalone,
  primary,
  backup_syncing,        // primary answering, its configuration not yet confirmed
  backup_synced,         // primary answering, configuration confirmed
  backup_primary_lost,   // primary not answering, or not yet
  backup_taken_over,     // within the grace window
  backup_grace_expired,  // taken over longer ago than grace_days: dump and roll-out only
};

// "standalone", "primary", "backup_syncing", ... "backup_grace_expired".
std::string_view state_word(State state);
// "unlocked", "locked_full" or "locked_except_exits".
std::string_view lock_mode(State state);

// What the state is computed from.
struct Standing {
  Role role = Role::standalone;
  bool connected = false;  // the last poll of the primary succeeded
  bool synced = false;     // its configuration has been confirmed since contact was lost
  bool taken_over = false;
  double grace_days = 0.0;
  // Seconds since the grace window started; none when it has not.
  std::optional<double> taken_over_for_s;
};

State state_of(const Standing& standing);

// The answers each state gives, with the texts built from the redundancy
// section. The action is the operation's audit word ("delay.dump",
// "delay.build", "control", ...).
std::optional<std::string> refusal(State state, const config::RedundancyConfig& config, std::string_view action);
std::optional<std::string> lock_reason(State state, const config::RedundancyConfig& config);
std::optional<std::string> suppression(State state, const config::RedundancyConfig& config);

// The state file beside the configuration file.
inline constexpr std::string_view kStateFile = "redundancy-state.json";

// The state file's content; every key optional on reading.
struct Persisted {
  bool taken_over = false;
  double taken_over_unix = 0.0;  // seconds since 1970 UTC; 0 when none
  std::string by;                // "origin:principal" of the takeover, or ""

  bool operator==(const Persisted&) const = default;
};

// The file's text: two spaces a level, keys in the record's order, no line
// break at the end.
std::string persisted_text(const Persisted& persisted);
// Reads the file's text: unknown keys ignored, a key given twice refused.
result::Result<Persisted> read_persisted(std::string_view text);

// One backup that polled this installation while it was primary. Its JSON
// form has the members in key order; the instant of its latest poll, which
// decides who is dropped from a full table, is not written.
struct Child {
  std::string name;     // its "name", "backup" when it sent none
  std::string address;  // its IP address as this server saw it, no port
  std::string version;
  std::string state;  // its own state word
  std::string first_seen_utc;  // first poll since this process started
  std::string last_seen_utc;
  std::uint64_t polls = 0;
  std::string digest;  // the digest it holds: its latest "since"
  std::chrono::steady_clock::time_point last_poll{};
  // The poll interval it asked with: whether the primary held that poll or
  // answered it at once, a backup still alive polls again within it (and
  // kOnAirGrace).
  std::chrono::steady_clock::duration interval{};

  bool operator==(const Child&) const = default;
};

const record::Table<Child>& record_table(const Child*);

// Backups a primary remembers; a newcomer beyond them drops the one polled
// longest ago.
inline constexpr std::size_t kMaxChildren = 64;
// A backup that said at its latest poll that it has taken over is counted
// on air until its poll interval and this much more have passed without
// another: room for a slow answer and the pause after a failed poll.
inline constexpr std::chrono::seconds kOnAirGrace{20};
// Whether a state word is a backup's that has taken over.
bool on_air_word(std::string_view state);
// The status document's "schema".
inline constexpr std::uint64_t kStatusSchema = 1;

// The one redundancy record of the process, shared by the controller with
// every surface. One lock guards it, held only for the record's own reads
// and updates: never while writing the file or calling out.
class Redundancy {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Takes the redundancy section and the configuration file's path, and
  // reads the state file beside it: a backup that was in takeover stays in
  // it, with its grace window restarted now. `clock` is the monotonic clock.
  Redundancy(config::RedundancyConfig config, const std::string& config_path,
             Clock clock = std::chrono::steady_clock::now);

  // Takes a changed redundancy section. A new role, primary URL or token
  // resets what was learned about the primary; a role other than backup ends
  // a takeover and rewrites the state file.
  void configure(const config::RedundancyConfig& config);

  State state() const;
  config::RedundancyConfig config() const;

  // Why the action may not run, or nothing when it may.
  std::optional<std::string> refuse_control(std::string_view action) const;
  // Why the controls are locked, or nothing.
  std::optional<std::string> locked_reason() const;
  // Why e-mail, webhooks, traps and clip alerts must not be sent, or nothing.
  std::optional<std::string> suppress_outputs_reason() const;
  // Appended to every NDI output name: the configured suffix while this is
  // a backup that has not taken over, else "".
  std::string ndi_suffix() const;

  // Writes the takeover to the state file in one step; a failure is logged
  // and the record stands as it is.
  void persist() const;

  const std::string& state_path() const { return state_path_; }

  // ---- The backup's side of the pair, driven by the sync loop, takeover
  // and rejoin

  // The digest of the primary's configuration last received, or "".
  std::string digest() const;
  bool taken_over() const;
  // Taken over, and the primary has answered since.
  bool primary_back() const;

  // A failed poll, whatever failed: not connected, not synced, `error` kept
  // as the last one; the loss of contact starts now unless it already runs.
  struct Loss {
    double lost_for_s = 0.0;  // since the loss began
    bool taken_over = false;
  };
  Loss note_failure(std::string_view error);
  // Forgets the digest of the primary's configuration, so that the next
  // poll asks for the whole document.
  void forget_digest();
  // Moves on whenever what was learned of the primary is dropped (a rejoin;
  // a new role, primary URL or token): the answer to a poll sent before
  // then is not taken.
  std::uint64_t generation() const;

  // The test-and-set of a takeover by `author` ("origin:principal"):
  // refused when this is not a backup, when it has taken over already, and,
  // unless `automatic`, while the primary answers. The state file is not
  // written here.
  result::Status claim_takeover(std::string_view author, bool automatic);
  // The end of a takeover: refused when this is not a backup or has not
  // taken over. The digest is forgotten, so the next poll asks for the
  // whole document. The state file is not written here.
  result::Status end_takeover();

  // ---- What the pair knows, published (redundancy_status.cpp)

  // Everything the record knows as one JSON object, members in key order,
  // taken in one moment.
  json::Value status() const;
  // A backup's successful poll of its primary: `digest` (when not empty) is
  // the configuration it now holds, `applied` whether that poll installed
  // one.
  void note_contact(std::string_view digest, bool applied);
  // A poll this primary received, keyed by the backup's instance id;
  // `interval` is the backup's poll interval (the wait it asked for).
  void note_child(std::string_view id, std::string_view name, std::string_view address, std::string_view version,
                  std::string_view state, std::string_view digest,
                  std::chrono::steady_clock::duration interval = {});
  // Every backup seen, by name (byte order; equal names keep the table's
  // order).
  std::vector<Child> children() const;
  // The names of the backups of this primary that are on air: their latest
  // poll, no longer ago than their interval and kOnAirGrace, said they have
  // taken over. In byte order.
  std::vector<std::string> backups_on_air() const;

 private:
  // The state's inputs; called with mutex_ held.
  Standing standing_locked() const;
  // `ndi_suffix`, with mutex_ held.
  std::string ndi_suffix_locked() const;
  // `backups_on_air`, with mutex_ held.
  std::vector<std::string> backups_on_air_locked(std::chrono::steady_clock::time_point now) const;

  const std::string state_path_;
  const Clock clock_;

  mutable std::mutex mutex_;  // guards everything below
  config::RedundancyConfig config_;
  bool connected_ = false;
  bool synced_ = false;
  bool taken_over_ = false;
  bool primary_back_ = false;  // while taken over, the primary answered again
  std::optional<std::chrono::steady_clock::time_point> last_contact_;
  std::optional<std::chrono::steady_clock::time_point> lost_since_;
  std::optional<std::chrono::steady_clock::time_point> taken_over_at_;  // start of the grace window
  std::optional<double> taken_over_unix_;
  std::string taken_over_by_;
  std::string digest_;  // of the primary's configuration last received
  std::uint64_t generation_ = 0;  // see generation()
  std::string last_error_;  // the last sync failure; empty after a success
  std::optional<double> last_sync_unix_;  // when a received configuration was last applied
  std::uint64_t polls_ = 0;    // successful polls of the primary
  std::uint64_t applies_ = 0;  // polls that applied a configuration
  std::map<std::string, Child, std::less<>> children_;  // by instance id, at most kMaxChildren
};

}  // namespace quorvel::redundancy
