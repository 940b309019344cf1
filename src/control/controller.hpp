// The application object: the live configuration, the run-time channels
// with their three block slots, and the process-wide services every surface
// reaches through one shared handle. Its control operations are synchronous
// methods that take the acting `audit::Actor` and write their own audit
// entries.
//
// Lock order (a thread holding one may take only those after it):
//  0. the write mutex: held through a whole save, reset, restore or account
//     change, so that they follow one another and none undoes another's
//     change to the file or to the live document;
//  1. the channel list's mutex: looking up or copying the list only, never
//     held while a block starts or stops;
//  2. a channel's slot mutexes (`Slot::op`): held for a whole start, and by
//     a stop until the old engine has wound down; a start may take another
//     slot of its channel only in the order encoder, delay, decoder;
//  3. the live document's mutex;
//  4. leaf locks, never held while taking another: status records, the
//     channel lock, the redundancy state, a slot's running mark. One
//     exception: the status document's mirrored channel takes that
//     channel's delay, encoder and decoder status mutexes nested, in that
//     order, and releases them in reverse; nothing else nests them.
// Queries never take a slot mutex: whether a block runs is its running
// mark, so status never waits behind a block that is starting or stopping.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarms/alarms.hpp"
#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "config/audit.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "decoder/decoder.hpp"
#include "delay/clip_writer.hpp"
#include "delay/delay.hpp"
#include "delay/lock.hpp"
#include "encoder/engine.hpp"
#include "io/data.hpp"
#include "io/redundancy.hpp"
#include "media/audio_proc.hpp"
#include "media/gpu.hpp"
#include "media/preview.hpp"
#include "media/scte.hpp"
#include "ndi/ndi.hpp"
#include "auth/auth.hpp"

namespace quorvel::controller {

// The block names, matched exactly (case-sensitive, untrimmed).
inline constexpr std::string_view kEncoder = "encoder";
inline constexpr std::string_view kDecoder = "decoder";
inline constexpr std::string_view kDelay = "delay";
// The preview of the delay's input; the other three previews carry the
// block names.
inline constexpr std::string_view kDelayPre = "delay-pre";

// `block_state` words.
inline constexpr const char* kRunning = "running";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kDisabled = "disabled";

// The refusal of a delay command while no delay engine runs.
inline constexpr const char* kDelayNotRunning = "delay block is not running";

// Thumbnails of every block preview: 480 pixels wide, at most 6 a second.
inline constexpr std::uint32_t kPreviewWidth = 480;
inline constexpr double kPreviewRate = 6.0;

// One block's slot: the running engine or nothing.
template <class Engine>
class Slot {
 public:
  // Held for a whole start and through a stop's wind-down, so starts and
  // stops of one block follow each other and a new engine never meets the
  // old one's sockets. Queries do not take it.
  std::mutex op;

  // A leaf test: never waits on a start or a stop in progress.
  bool running() const { return running_.load(); }

  // The engine; call with `op` held.
  Engine* engine() const { return engine_.get(); }
  void put(std::unique_ptr<Engine> engine) {
    engine_ = std::move(engine);
    running_.store(engine_ != nullptr);
  }
  // Empties the slot; call with `op` held.
  std::unique_ptr<Engine> take() {
    running_.store(false);
    return std::move(engine_);
  }

 private:
  std::unique_ptr<Engine> engine_;  // under `op`
  std::atomic<bool> running_{false};
};

// One channel at run time. Its status records and previews are made once
// with the channel and handed to every start of its blocks, so counters,
// event logs and the last picture survive restarts.
class Channel {
 public:
  static std::shared_ptr<Channel> make(std::uint32_t id);
  explicit Channel(std::uint32_t id);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Whether the named slot holds an engine; false for any other name.
  bool block_running(std::string_view name) const;
  bool encoder_running() const { return encoder.running(); }
  bool decoder_running() const { return decoder.running(); }
  bool delay_running() const { return delay.running(); }
  // The preview of "encoder", "decoder", "delay" or "delay-pre"; null for
  // any other name.
  std::shared_ptr<preview::Preview> preview(std::string_view name) const;

  const std::uint32_t id;
  Slot<engine::Engine> encoder;
  Slot<decoder::DecEngine> decoder;
  Slot<delay::DelayEngine> delay;
  const engine::SharedStats encoder_stats;
  const std::shared_ptr<decoder::SharedDecStats> decoder_stats;
  const std::shared_ptr<delay::SharedDelayStats> delay_stats;
  const std::shared_ptr<preview::Preview> encoder_preview;
  const std::shared_ptr<preview::Preview> decoder_preview;
  const std::shared_ptr<preview::Preview> delay_preview;      // the delayed output
  const std::shared_ptr<preview::Preview> delay_pre_preview;  // the delay's input
  lock::ChannelLock delay_lock;
  std::atomic<std::uint64_t> cue_seq{1};  // the next operator cue's message number
};

// The channel and delay-memory summary.
struct Capacity {
  std::uint64_t channels = 0;  // channels of the live document
  std::uint64_t running = 0;   // channels whose delay runs
  double buffered_s = 0.0;
  double memory_mb = 0.0;
  std::uint64_t configured_memory_mb = 0;  // delay.max_memory_mb of the listed channels the document holds
  std::uint32_t max_memory_mb = 0;         // process.max_memory_mb; 0: no ceiling

  bool operator==(const Capacity&) const = default;
};

const record::Table<Capacity>& record_table(const Capacity*);
json::Value to_value(const Capacity& capacity);

// What an operation's audit entry says: `detail` when it succeeded, else
// "{detail} — refused: {error}" ("refused: {error}" when `detail` is empty).
std::string outcome(const result::Status& result, std::string_view detail);

// The capacity warning for a document whose delay buffers exceed the
// process ceiling, or nothing (also for a ceiling of 0).
std::optional<std::string> capacity_warning(const config::Config& document);

// The top-level sections whose JSON form differs between two documents, in
// byte order of their names; numbers of another kind (1, 1u, 1.0) differ.
// Sections only `now` has are not named.
std::vector<std::string> changed_sections(const config::Config& old, const config::Config& now);

// What the controller is made with besides the document.
struct Options {
  // Starts the encoder's and the delay's named threads (tests slow or
  // refuse one).
  thread::Spawn spawn = thread::spawn_thread;
  // Sees each command as it is handed to a running delay (tests follow
  // what reaches the engine).
  std::function<void(std::uint32_t channel, const delay::Cmd& cmd)> delay_command_sent;
  // The same for each operator cue injected into a running delay.
  std::function<void(std::uint32_t channel, const scte::Cue& cue)> cue_sent;
  // Runs in the write path just before the file is written (tests hold a
  // save there to show who waits behind it).
  std::function<void()> before_save;
  // Runs as an operator's stop of a channel's encoder or decoder begins
  // (tests make the stop end abnormally there).
  std::function<void(std::uint32_t channel, std::string_view block)> before_stop;
  // Stands for the system clock in the audit log (tests move it past the
  // minute over which refusals are summed).
  audit::Audit::Clock audit_clock;
};

// The fade settings an operator changes; what is not given stays.
struct FadeChange {
  std::optional<std::uint32_t> ms;
  std::optional<bool> rollout;
  std::optional<bool> build;
  std::optional<bool> dump;
};

// A new API client: its id and its secret, which is shown this once and
// kept nowhere but as its hash.
struct NewClient {
  std::string id;
  std::string secret;
};

class Controller final : public clip::Host, public std::enable_shared_from_this<Controller> {
 public:
  // Creates the controller and its services; never fails on bad content
  // and starts no block. A document without channels gains channel 1 in
  // memory (the file is not rewritten).
  static std::shared_ptr<Controller> make(config::Config document, std::string path, Options options = {});

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller() override;

  // ---- Queries: no audit entry, no side effect ----

  // A copy of the live document.
  config::Config config() const override;
  // The live `auth.enabled`, read under the configuration lock alone.
  bool auth_enabled() const;
  std::filesystem::path config_path() const override { return path_; }
  const std::string& path() const { return path_; }
  result::Result<std::shared_ptr<Channel>> channel(std::uint32_t id) const;
  std::vector<std::shared_ptr<Channel>> channels() const;
  std::vector<std::uint32_t> channel_ids() const;
  result::Result<config::ChannelConfig> channel_cfg(std::uint32_t id) const;
  Capacity capacity() const;
  bool block_running(std::uint32_t id, std::string_view name) const;
  bool encoder_running(std::uint32_t id) const { return block_running(id, kEncoder); }
  bool decoder_running(std::uint32_t id) const { return block_running(id, kDecoder); }
  bool delay_running(std::uint32_t id) const { return block_running(id, kDelay); }
  // The document's enabled flag of the block; false for an unknown channel
  // or name.
  bool block_enabled(std::uint32_t id, std::string_view name) const;
  // "running", else "stopped" when enabled, else "disabled".
  std::string block_state(std::uint32_t id, std::string_view name) const;
  std::optional<lock::Holder> lock_state(std::uint32_t id) const;
  result::Result<audio_proc::AudioProcessingConfig> audio_processing(std::uint32_t id, std::string_view name) const;
  data::DataStats data_stats() const;
  // The NDI sources seen within `ms`; the runtime's load text when it is
  // missing.
  result::Result<std::vector<std::string>> find_sources(std::uint32_t ms) const;
  // The name a channel publishes under: the configured name with the
  // redundancy suffix.
  std::string ndi_name(std::string_view configured) const;
  std::filesystem::path clips_dir() const;

  // ---- Services ----
  audit::Audit& audit() override { return *audit_; }
  clip::ClipCenter& clips() override { return clips_; }
  std::optional<std::string> suppress_outputs_reason() const override;
  redundancy::Redundancy& redundancy() { return *redundancy_; }
  alarms::AlarmCenter& alarm_centre() { return alarms_; }
  auth::Auth& access() { return access_; }
  store::ConfigStore& config_store() { return store_; }
  const std::shared_ptr<data::DataHub>& data_hub() const { return hub_; }
  const std::optional<ndi::Ndi>& ndi_runtime() const { return ndi_; }
  // The runtime's load failure; present exactly when the runtime is absent.
  const std::optional<std::string>& ndi_error() const { return ndi_error_; }
  const std::string& ndi_summary() const { return ndi_summary_; }
  const gpu::GpuInfo& gpu_info() const { return gpu_; }

  // ---- Block lifecycle ----

  // Audited starts ("encoder.start", "decoder.start", "delay.start"); a
  // running block is left as it is and the start succeeds.
  result::Status start_encoder(const audit::Actor& actor, std::uint32_t id);
  result::Status start_decoder(const audit::Actor& actor, std::uint32_t id);
  // Checks the channel lock first.
  result::Status start_delay(const audit::Actor& actor, std::uint32_t id);
  // The starts without lock check or audit entry.
  result::Status start_encoder_inner(std::uint32_t id);
  result::Status start_decoder_inner(std::uint32_t id);
  result::Status start_delay_inner(std::uint32_t id);
  // Stops that never fail; audited only when a block was stopped. The
  // block's alarms are cleared in every case.
  void stop_encoder(const audit::Actor& actor, std::uint32_t id);
  void stop_decoder(const audit::Actor& actor, std::uint32_t id);
  // Checks the channel lock first.
  result::Status stop_delay(const audit::Actor& actor, std::uint32_t id);
  // Stops without lock check or audit entry and clears the block's alarms.
  void stop_block(std::uint32_t id, std::string_view name);
  // Restarts one block ("block.restart"), and the block that feeds on it.
  result::Status restart_block(const audit::Actor& actor, std::uint32_t id, std::string_view name,
                               std::string_view reason);
  result::Status reset_stats(const audit::Actor& actor, std::uint32_t id, std::string_view name);
  // Stops every block of every channel (the delay without lock check) and
  // the data hub's connections, once a configuration write under way has
  // ended.
  void stop_all(const audit::Actor& actor);

  // ---- Delay, lock, cue and data operations ----
  // Each writes one entry and returns as soon as the command or cue is
  // queued: success means accepted, the effect shows in the delay's record.

  // Hands an operator command to the channel's running delay; the operator
  // kinds are refused under another principal's lock. A dump's requester
  // is the actor, whatever the command carries.
  result::Status delay_command(const audit::Actor& actor, std::uint32_t id, delay::Cmd cmd);
  result::Result<lock::Holder> lock_delay(const audit::Actor& actor, std::uint32_t id, std::string_view holder,
                                          std::string_view note);
  // With `force`, releases another principal's lock too.
  result::Result<lock::Holder> unlock_delay(const audit::Actor& actor, std::uint32_t id, bool force);
  // Originates an operator splice into the delay; gives the cue's
  // description. Every attempt past the look-ups uses a message number.
  result::Result<std::string> insert_cue(const audit::Actor& actor, std::uint32_t id, scte::SpliceRequest request);
  // The same for an operator time_signal; a pre-roll of 0 takes the
  // channel's.
  result::Result<std::string> insert_time_signal(const audit::Actor& actor, std::uint32_t id,
                                                 const scte::Segmentation35& segmentation, std::string_view upid,
                                                 std::uint32_t pre_roll_ms);
  // Sends a text (backslash escapes resolved) through a data sender now,
  // outside any delay.
  result::Status send_data(const audit::Actor& actor, std::string_view sender, std::string_view text);

  // ---- One setting of one channel, saved through the write path ----

  // Saves the block's enabled flag, then starts or stops the block; a
  // block that will not start keeps its flag and the start's refusal is
  // returned.
  result::Status set_block_enabled(const audit::Actor& actor, std::uint32_t id, std::string_view name, bool enabled);
  result::Status set_fades(const audit::Actor& actor, std::uint32_t id, const FadeChange& change);
  // "encoder" or "delay".
  result::Status set_audio_processing(const audit::Actor& actor, std::uint32_t id, std::string_view name,
                                      audio_proc::AudioProcessingConfig settings);

  // ---- The write path ----

  // Every checked save ends here: validation and the memory ceiling, the
  // file and its history snapshot, then the live document, the run-time
  // channels following it and its live settings handed to the running
  // delays and encoders. With `keep_accounts` the live users and API
  // clients replace the candidate's and an over-ceiling document is
  // refused; without (a document mirrored from the primary) the candidate's
  // own accounts stand and the ceiling only warns. `detail` is the audit
  // detail on success; without one it names the changed sections.
  result::Status save_config_full(const audit::Actor& actor, config::Config candidate, std::string_view action,
                                  std::optional<std::string> detail, bool keep_accounts, std::uint32_t channel);
  // An operator save: "config.save", accounts kept.
  result::Status save_config(const audit::Actor& actor, config::Config candidate);
  // A document mirrored from the primary: false when it equals the live
  // one (nothing written or audited), true once applied.
  result::Result<bool> apply_synced_config(const audit::Actor& actor, config::Config candidate);
  // Installs a document the store has already written: no validation and
  // no audit entry; its accounts become the live ones, and a user or API
  // client it drops or gives another role or password hash is signed out
  // at once.
  void adopt(config::Config document);
  // Factory defaults, a history entry or an uploaded backup, written by the
  // store, adopted and audited; gives the installed document. A reset and
  // a backup restore bring their own accounts (a reset none); a history
  // entry keeps the live ones, since account changes take no snapshot.
  result::Result<config::Config> reset_config(const audit::Actor& actor, bool keep_local);
  result::Result<config::Config> restore_config(const audit::Actor& actor, std::string_view id);
  result::Result<config::Config> restore_backup(const audit::Actor& actor, std::string_view body, bool keep_local);
  // The history, newest first.
  std::vector<store::HistoryEntry> config_history() const;

  // ---- The channel list, edited through the write path ----

  // Appends a channel under the next id (the highest plus one); a blank
  // name keeps the default "Channel {id}". Gives the id.
  result::Result<std::uint32_t> add_channel(const audit::Actor& actor, std::string_view name);
  // Removes the channel with the GPIO rows and delayed data routes that
  // name it; its running blocks are stopped. The last channel stays.
  result::Status remove_channel(const audit::Actor& actor, std::uint32_t id);
  result::Status rename_channel(const audit::Actor& actor, std::uint32_t id, std::string_view name);

  // ---- Users and API clients ----
  // Written straight to the file after the access rules alone, without a
  // history snapshot; passwords and secrets are kept only as their hashes.

  std::vector<config::UserRec> users() const;
  std::vector<config::ApiClientRec> api_clients() const;
  result::Status user_create(const audit::Actor& actor, std::string_view name, std::string_view password,
                             std::string_view role);
  result::Status user_delete(const audit::Actor& actor, std::string_view name);
  result::Status user_set_role(const audit::Actor& actor, std::string_view name, std::string_view role);
  // An administrator's reset: the user must change the password at the
  // next sign-in, and is signed out now.
  result::Status user_reset_password(const audit::Actor& actor, std::string_view name, std::string_view password);
  // The signed-in user's own change; `name` is that user's own.
  result::Status user_change_password(const audit::Actor& actor, std::string_view name, std::string_view current,
                                      std::string_view password);
  result::Result<NewClient> client_create(const audit::Actor& actor, std::string_view label, std::string_view role);
  result::Status client_delete(const audit::Actor& actor, std::string_view id);

 private:
  Controller(std::string path, Options options);

  // The channel, or the no-channel text.
  result::Result<std::shared_ptr<Channel>> find(std::uint32_t id) const;
  // The runtime, or its load text ("NDI runtime not loaded" without one).
  result::Result<ndi::Ndi> need_ndi() const;
  // The detail of an audited start, from the live record; empty without one.
  std::string encoder_detail(std::uint32_t id) const;
  std::string decoder_detail(std::uint32_t id) const;
  std::string delay_detail(std::uint32_t id) const;

  // The write path's body; the caller holds write_mutex_.
  result::Status save_locked(const audit::Actor& actor, config::Config candidate, std::string_view action,
                             std::optional<std::string> detail, bool keep_accounts, std::uint32_t channel);
  void adopt_locked(const config::Config& document);
  // An edit of a running delay's depth or memory limit is refused when the
  // source it runs on, as measured, would not fit; a delay that does not
  // run, or whose source the edit changes, is not asked.
  result::Status running_depths_fit(const config::Config& candidate) const;
  // Adopts what the store wrote and audits `done`, or audits `refused`
  // followed by the store's error. The caller holds write_mutex_.
  result::Result<config::Config> adopt_written(const audit::Actor& actor, std::string_view action,
                                               result::Result<config::Config> written, std::string_view refused,
                                               std::string_view done);
  // The run-time list follows the document's channels; removed channels'
  // blocks are stopped after the list is released.
  void reconcile_channels(const config::Config& document);
  // The live settings to every running delay and encoder.
  void push_live(const config::Config& document);
  // An operator cue of `make` (from the channel's SCTE settings and the
  // cue's message number) into the channel's delay, audited "scte.cue".
  using MakeCue = std::function<scte::Cue(const config::ScteConfig& scte, std::uint64_t number)>;
  result::Result<std::string> insert_operator_cue(const audit::Actor& actor, std::uint32_t id, const MakeCue& make);
  // Hands a command to the channel's running delay, under its slot.
  result::Status send_to_delay(Channel& channel, delay::Cmd cmd);
  // One account change: `change` edits a clone of the live document; the
  // access rules, the file and the swap follow. Holds write_mutex_.
  // `keeps_sessions_of`: the user whose own password this changes;
  // `ends_sessions_of`: a user whose sessions end even if its record reads
  // as before.
  result::Status change_accounts(const std::function<result::Status(config::Config&)>& change,
                                 std::string_view keeps_sessions_of = {}, std::string_view ends_sessions_of = {});
  // Makes `document` the live one and hands its accounts to the registry in
  // the same moment, which ends the sessions and tokens of every account
  // that went or changed (see auth::Auth::adopt_accounts). The caller holds
  // config_mutex_, which is taken before the registry's locks.
  void set_live_locked(config::Config document, std::string_view keeps_sessions_of = {},
                       std::string_view ends_sessions_of = {});

  const std::string path_;
  const Options options_;

  std::mutex write_mutex_;

  mutable std::mutex config_mutex_;
  config::Config live_;  // under config_mutex_

  mutable std::mutex channels_mutex_;
  std::vector<std::shared_ptr<Channel>> channel_list_;  // under channels_mutex_, document order

  store::ConfigStore store_;
  std::shared_ptr<audit::Audit> audit_;
  std::unique_ptr<redundancy::Redundancy> redundancy_;
  auth::Auth access_;
  alarms::AlarmCenter alarms_;
  clip::ClipCenter clips_;
  std::shared_ptr<data::DataHub> hub_;
  std::optional<ndi::Ndi> ndi_;
  std::optional<std::string> ndi_error_;
  std::string ndi_summary_;
  gpu::GpuInfo gpu_;
};

// Takes the named block's engine out of its slot and stops it; any other
// name does nothing. No lock check, no audit entry.
void stop_block_of(Channel& channel, std::string_view name);

}  // namespace quorvel::controller
