// The controller's creation, its channels and its queries.

#include "control/controller.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/record.hpp"
#include "base/text.hpp"
#include "delay/clip.hpp"
#include "ndi/ndi_setup.hpp"
#include "auth/auth_secret.hpp"

namespace quorvel::controller {

namespace {

// The record of a fresh channel: its subsystem's default with the level
// meters at their floor, so that nothing reads as full scale before the
// first sound.
template <class Stats>
Stats at_floor() {
  // Needs only a default-constructible record with a `meter` member, which is why a second meter
  // in the same record has to be set by the caller.
  Stats stats;
  stats.meter = preview::Meter{};
  return stats;
}

}  // namespace

// ---- Channel ----

Channel::Channel(std::uint32_t id)
    : id(id),
      encoder_stats(std::make_shared<engine::StatsCell>()),
      decoder_stats(std::make_shared<decoder::SharedDecStats>()),
      delay_stats(std::make_shared<delay::SharedDelayStats>()),
      encoder_preview(preview::Preview::make(kPreviewWidth, kPreviewRate)),
      decoder_preview(preview::Preview::make(kPreviewWidth, kPreviewRate)),
      delay_preview(preview::Preview::make(kPreviewWidth, kPreviewRate)),
      delay_pre_preview(preview::Preview::make(kPreviewWidth, kPreviewRate)) {
  // The records are written without taking their locks: the channel is still being constructed, so
  // no other thread can hold them yet.
  encoder_stats->stats = at_floor<engine::Stats>();
  encoder_stats->stats.audio_peak_hold = -100.0;
  delay_stats->stats = at_floor<delay::DelayStats>();
  // The delay measures its input as well as its output, and at_floor resets only `meter`, so the
  // input's meter and peak are set here.
  delay_stats->stats.meter_in = preview::Meter{};
  delay_stats->stats.audio_peak_hold_in = -100.0;
}

std::shared_ptr<Channel> Channel::make(std::uint32_t id) { return std::make_shared<Channel>(id); }

bool Channel::block_running(std::string_view name) const {
  if (name == kEncoder) return encoder.running();
  if (name == kDecoder) return decoder.running();
  if (name == kDelay) return delay.running();
  return false;
}

// The caller shares ownership, so a preview it holds outlives the removal of its channel.
std::shared_ptr<preview::Preview> Channel::preview(std::string_view name) const {
  if (name == kEncoder) return encoder_preview;
  if (name == kDecoder) return decoder_preview;
  if (name == kDelay) return delay_preview;
  if (name == kDelayPre) return delay_pre_preview;
  return nullptr;
}

// ---- Capacity and outcome ----

const record::Table<Capacity>& record_table(const Capacity*) {
  using R = Capacity;
  using record::field;
  static const record::Table<R> table{"Capacity", {
      field("channels", &R::channels),
      field("running", &R::running),
      field("buffered_s", &R::buffered_s),
      field("memory_mb", &R::memory_mb),
      field("configured_memory_mb", &R::configured_memory_mb),
      field("max_memory_mb", &R::max_memory_mb),
  }};
  return table;
}

json::Value to_value(const Capacity& capacity) { return record::to_value(capacity); }

std::string outcome(const result::Status& result, std::string_view detail) {
  if (result) return std::string(detail);
  if (detail.empty()) return fmt::format("refused: {}", result.error().full());
  return fmt::format("{} — refused: {}", detail, result.error().full());
}

// Limits of 4096, 4096 and 2048 MB add up to 10240: a ceiling of 8192 gives the warning, while one
// of 10240 gives none, as an exact fit is allowed. The sum is 64 bits wide so that adding 32-bit
// limits does not wrap.
std::optional<std::string> capacity_warning(const config::Config& document) {
  const std::uint32_t ceiling = document.process.max_memory_mb;
  if (ceiling == 0 || document.channels.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& c : document.channels) sum += c.delay.max_memory_mb;
  if (sum <= ceiling) return std::nullopt;
  return fmt::format(
      "channels: the delay buffers add up to {} MB, over the process ceiling of {} MB (process.max_memory_mb) — "
      "lower a channel's delay.max_memory_mb or raise the ceiling",
      sum, ceiling);
}

// ---- Creation ----

Controller::Controller(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)), store_(path_) {}

// Members are destroyed in reverse order of declaration, so the hub's handle is released before
// the clip centre, the audit log and the channel list.
Controller::~Controller() = default;

// The order of steps matters: the audit log must be open before the bootstrap entry is written,
// and whatever reads `document` must come before it is moved into the live configuration.
std::shared_ptr<Controller> Controller::make(config::Config document, std::string path, Options options) {
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<Controller> c(new Controller(std::move(path), std::move(options)));

  // The runtime first, then its network file again (start-up wrote it
  // once), so that it exists before the first load in every mode.
  if (auto ndi = ndi::Ndi::load()) {
    // Exactly one of `ndi_` and `ndi_error_` is filled, which find_sources relies on for its
    // refusal.
    c->ndi_ = std::move(*ndi);
  } else {
    c->ndi_error_ = ndi.error().full();
  }
  c->ndi_summary_ = ndi_setup::apply(document, c->path_);

  // What a save killed in a run before this one left beside the document
  // and in its history.
  c->store_.remove_stale_temps();
  c->clips_.configure(document.clips);
  // The data hub is built from this document once: its threads are the
  // only ones creation starts.
  c->hub_ = data::DataHub::start(document.data);
  c->audit_ = audit::Audit::open(audit::folder_for(c->path_), document.audit.keep_months, c->options_.audit_clock);

  // Comes before the document goes live, so that the live accounts are those just saved. A failed
  // save is logged and creation goes on.
  if (auth::bootstrap_admin(document, c->path_)) {
    if (auto saved = document.save(c->path_); !saved) {
      spdlog::error("auth: cannot save the bootstrap admin to {}: {}", c->path_, saved.error().full());
    }
    c->audit_->write(audit::Actor::system("startup"), "user.bootstrap", "created 'admin' with a one-time password");
  }

  c->redundancy_ = std::make_unique<redundancy::Redundancy>(document.redundancy, c->path_);

  // Added after the bootstrap save, so the default channel does not reach the file through it.
  if (document.channels.empty()) document.channels.push_back(config::ChannelConfig{});
  std::vector<std::shared_ptr<Channel>> list;
  std::vector<std::string> ids;
  for (const auto& channel : document.channels) {
    list.push_back(Channel::make(channel.id));
    ids.push_back(std::to_string(channel.id));
  }
  spdlog::info("channels: {} configured — {}", list.size(), text::join(ids, ", "));
  // Only a warning: creation continues with the document as it is.
  if (auto warning = capacity_warning(document)) spdlog::warn("capacity: {}", *warning);

  {
    std::lock_guard lock(c->config_mutex_);
    // Empties `document` by moving it. The lock is taken because set_live_locked requires its
    // caller to hold it.
    c->set_live_locked(std::move(document));
  }
  c->gpu_ = gpu::detect();
  // Assigned without the list's mutex, as the controller has not been handed to any caller yet.
  c->channel_list_ = std::move(list);
  return c;
}

// ---- Queries ----

config::Config Controller::config() const {
  // The copy is made under the lock, so it is consistent in itself but may be outdated as soon as
  // it is returned.
  std::lock_guard lock(config_mutex_);
  return live_;
}

bool Controller::auth_enabled() const {
  std::lock_guard lock(config_mutex_);
  return live_.auth.enabled;
}

// Collects the ids it passes so that a miss can name the existing channels; with channels 1 and 3,
// a search for 2 reports both. The returned handle keeps the channel alive after the lock is
// released.
result::Result<std::shared_ptr<Channel>> Controller::find(std::uint32_t id) const {
  std::lock_guard lock(channels_mutex_);
  std::vector<std::uint32_t> ids;
  for (const auto& channel : channel_list_) {
    if (channel->id == id) return channel;
    ids.push_back(channel->id);
  }
  return result::Error(config::no_channel(id, ids));
}

result::Result<std::shared_ptr<Channel>> Controller::channel(std::uint32_t id) const { return find(id); }

std::vector<std::shared_ptr<Channel>> Controller::channels() const {
  std::lock_guard lock(channels_mutex_);
  return channel_list_;
}

std::vector<std::uint32_t> Controller::channel_ids() const {
  std::lock_guard lock(channels_mutex_);
  std::vector<std::uint32_t> ids;
  ids.reserve(channel_list_.size());
  for (const auto& channel : channel_list_) ids.push_back(channel->id);
  return ids;
}

result::Result<config::ChannelConfig> Controller::channel_cfg(std::uint32_t id) const {
  std::lock_guard lock(config_mutex_);
  auto record = live_.channel(id);
  if (!record) return record.error();
  // Copied while the lock is held, since the record points into the live document, which another
  // thread may replace afterwards.
  return **record;
}

// Takes the document and the channel list one after the other, never nesting their locks. The two
// may therefore differ for a moment, and a listed channel that the copy lacks is skipped.
Capacity Controller::capacity() const {
  const config::Config document = config();
  Capacity out;
  out.channels = document.channels.size();
  out.max_memory_mb = document.process.max_memory_mb;
  for (const auto& channel : channels()) {
    auto record = document.channel(channel->id);
    if (!record) continue;
    // Counted before the running test, so stopped delays are included. With limits of 4096 and
    // 2048 MB and only the first running, the configured total is 6144 but `running` is 1.
    out.configured_memory_mb += (*record)->delay.max_memory_mb;
    if (!channel->delay_running()) continue;
    // Released at the end of each pass, so only one channel's status mutex is held at a time.
    std::lock_guard lock(channel->delay_stats->mutex);
    out.buffered_s += channel->delay_stats->stats.depth_s;
    out.memory_mb += channel->delay_stats->stats.memory_mb;
    ++out.running;
  }
  return out;
}

bool Controller::block_running(std::uint32_t id, std::string_view name) const {
  auto channel = find(id);
  return channel && (*channel)->block_running(name);
}

bool Controller::block_enabled(std::uint32_t id, std::string_view name) const {
  std::lock_guard lock(config_mutex_);
  auto record = live_.channel(id);
  if (!record) return false;
  if (name == kEncoder) return (*record)->encoder.enabled;
  if (name == kDecoder) return (*record)->decoder.enabled;
  if (name == kDelay) return (*record)->delay.enabled;
  return false;
}

// The running mark wins over the flag: a block that still runs after being disabled reads
// "running". The two tests are separate looks, not one snapshot.
std::string Controller::block_state(std::uint32_t id, std::string_view name) const {
  if (block_running(id, name)) return kRunning;
  return block_enabled(id, name) ? kStopped : kDisabled;
}

// An unknown channel gives nothing rather than an error.
std::optional<lock::Holder> Controller::lock_state(std::uint32_t id) const {
  auto channel = find(id);
  if (!channel) return std::nullopt;
  return (*channel)->delay_lock.state();
}

// The encoder's settings come from the channel's audio section, not its encoder section; the delay
// keeps its own. The decoder has none and is refused like any unknown name.
result::Result<audio_proc::AudioProcessingConfig> Controller::audio_processing(std::uint32_t id,
                                                                             std::string_view name) const {
  auto record = channel_cfg(id);
  if (!record) return record.error();
  if (name == kEncoder) return record->audio.processing;
  if (name == kDelay) return record->delay.audio_processing;
  return result::Error(fmt::format("no audio processing on '{}' — delay|encoder", text::excerpt(name)));
}

data::DataStats Controller::data_stats() const { return hub_->stats(); }

result::Result<std::vector<std::string>> Controller::find_sources(std::uint32_t ms) const {
  if (!ndi_) return result::Error(ndi_error_.value_or(""));
  std::vector<std::string> extra;
  // The loop keeps the temporary copy of the document alive until it ends, and the configuration
  // lock is already free again, so the search below blocks no save.
  for (const auto& channel : config().channels) {
    const std::string_view ips = text::trim(channel.ndi.extra_ips);
    // Copied into a string because the view points into the document copy, which is gone after the
    // loop. Blank entries are left out so that the joined list has no empty items.
    if (!ips.empty()) extra.emplace_back(ips);
  }
  auto sources = ndi_->find_sources(ms, text::join(extra, ","));
  if (!sources) return result::Error(sources.error().full());
  return std::move(*sources);
}

std::string Controller::ndi_name(std::string_view configured) const {
  return std::string(configured) + redundancy_->ndi_suffix();
}

// Reads the live document at each call, so a changed clip setting takes effect without anything
// cached here.
std::filesystem::path Controller::clips_dir() const { return clip::clips_dir(config(), path_); }

std::optional<std::string> Controller::suppress_outputs_reason() const {
  return redundancy_->suppress_outputs_reason();
}

}  // namespace quorvel::controller
