/*
 * Joins what the controller knows live with a copy of the configuration into JSON documents. The
 * state document and the channel list walk the controller's channels and look up each one's record
 * in the copy by id: names and enabled flags come from the record, running flags and measurements
 * from the channel. Status records are copied under their mutexes and converted to JSON
 * afterwards, so a slow conversion never holds up the threads that update them. Only `mirror_of`
 * holds several of these mutexes at once. The other members are asked of the controller one call
 * after another, so they may belong to slightly different moments.
 */
#include "web/status_docs.hpp"

#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alarms/alarms.hpp"
#include "base/prio.hpp"
#include "base/record.hpp"
#include "config/gpio_words.hpp"
#include "config/store.hpp"
#include "delay/lock.hpp"
#include "io/gpio_status.hpp"
#include "platform/hostname.hpp"

namespace quorvel::web {

namespace {

using controller::Channel;
using controller::Controller;

// The display copy of a status record, taken under its own mutex.
template <class Cell>
auto display_copy(const Cell& cell) {
  std::lock_guard lock(cell.mutex);
  // The copy is built before the guard is destroyed, and a plain `auto` return type drops
  // references, so the caller owns a value that needs no lock.
  return cell.stats.display();
}

// The three records are copied one after another, so the encoder's may be newer than the delay's;
// where they must agree, use `mirror_of`. The enabled flags say what is configured and the running
// flags what runs, so the two may differ.
json::Value state_row(Controller& controller, const Channel& channel, const config::ChannelConfig& record) {
  const std::uint32_t id = channel.id;
  json::Value row = json::Value::object();
  row["id"] = id;
  row["name"] = record.name;
  // One status mutex at a time; each copy converted outside its lock.
  row["delay"] = record::to_value(display_copy(*channel.delay_stats));
  row["encoder"] = record::to_value(display_copy(*channel.encoder_stats));
  row["decoder"] = record::to_value(display_copy(*channel.decoder_stats));
  row["delay_running"] = channel.delay_running();
  row["encoder_running"] = channel.encoder_running();
  row["decoder_running"] = channel.decoder_running();
  row["delay_enabled"] = record.delay.enabled;
  row["encoder_enabled"] = record.encoder.enabled;
  row["decoder_enabled"] = record.decoder.enabled;
  row["delay_state"] = controller.block_state(id, controller::kDelay);
  row["encoder_state"] = controller.block_state(id, controller::kEncoder);
  row["decoder_state"] = controller.block_state(id, controller::kDecoder);
  row["delay_lock"] = lock::to_value(channel.delay_lock.state());
  row["alarms"] = alarms::to_value(controller.alarm_centre().summary_on_channel(id));
  return row;
}

// The three records of the mirrored channel as one moment: the delay,
// encoder and decoder mutexes nested in that order, released in reverse.
struct Mirror {
  delay::DelayStats delay;
  engine::Stats encoder;
  decoder::DecStats decoder;
};

// The delay mutex is still held while the decoder is copied, so no record can change between the
// first copy and the last. Code that nests any of these mutexes in another order could deadlock
// with this.
Mirror mirror_of(const Channel& channel) {
  Mirror m;
  std::unique_lock delay_lock(channel.delay_stats->mutex);
  m.delay = channel.delay_stats->stats.display();
  std::unique_lock encoder_lock(channel.encoder_stats->mutex);
  m.encoder = channel.encoder_stats->stats.display();
  std::unique_lock decoder_lock(channel.decoder_stats->mutex);
  m.decoder = channel.decoder_stats->stats.display();
  // The destructors would release in this same order; unlocking by hand only ends the locks before
  // the return.
  decoder_lock.unlock();
  encoder_lock.unlock();
  delay_lock.unlock();
  return m;
}

// The srt endpoint text of a channel entry: "caller 10.0.0.5:9000".
std::string endpoint(const config::SrtConfig& srt) { return fmt::format("{} {}:{}", srt.mode, srt.host, srt.port); }

json::Value list_entry(Controller& controller, const Channel& channel, const config::ChannelConfig& record) {
  const std::uint32_t id = channel.id;
  const delay::DelayStats status = display_copy(*channel.delay_stats);
  // Read once and used for both "state" and "running", so the two cannot contradict each other
  // within an entry.
  const bool running = channel.delay_running();
  const std::string delay_block = controller.block_state(id, controller::kDelay);

  json::Value delay = json::Value::object();
  delay["state"] = delay_state_text(running, status.state, delay_block);
  delay["block_state"] = delay_block;
  delay["running"] = running;
  delay["enabled"] = record.delay.enabled;
  delay["source"] = record.delay.source;
  delay["ndi_name"] = record.delay.ndi_name;
  delay["depth_s"] = rounded(status.depth_s, 2);
  // The configured depth, whereas "depth_s" above is the measured one; they differ while the delay
  // is still filling or changing.
  delay["target_s"] = record.delay.depth_s;
  delay["memory_mb"] = rounded(status.memory_mb, 1);
  delay["max_memory_mb"] = record.delay.max_memory_mb;
  delay["censor"] = status.censor_active;
  delay["slate"] = status.slate_active;
  delay["cough"] = status.cough_active;

  json::Value encoder = json::Value::object();
  encoder["state"] = controller.block_state(id, controller::kEncoder);
  // The encoder's settings lie in the record's own `ndi` and `srt` parts, the decoder's under
  // `decoder`; the two srt endpoints are separate settings.
  encoder["source"] = record.ndi.source;
  encoder["srt"] = endpoint(record.srt);

  json::Value decoder = json::Value::object();
  decoder["state"] = controller.block_state(id, controller::kDecoder);
  decoder["ndi_name"] = record.decoder.ndi_name;
  decoder["srt"] = endpoint(record.decoder.srt);

  json::Value entry = json::Value::object();
  entry["id"] = id;
  entry["name"] = record.name;
  // Moved, since assigning a JSON object otherwise copies its whole tree; the three locals must
  // not be read after this.
  entry["delay"] = std::move(delay);
  entry["encoder"] = std::move(encoder);
  entry["decoder"] = std::move(decoder);
  entry["lock"] = lock::to_value(channel.delay_lock.state());
  entry["alarms"] = alarms::to_value(controller.alarm_centre().summary_on_channel(id));
  return entry;
}

}  // namespace

json::Value redundancy_summary(const json::Value& status) {
  static constexpr const char* kKeys[] = {"backups_on_air", "connected", "controls_locked", "outputs_suppressed",
                                          "primary_back",   "reason",    "role",            "state",
                                          "taken_over"};
  json::Value out = json::Value::object();
  for (const char* key : kKeys) {
    // `status` is const, and the const operator[] of the JSON library must not be given a key the
    // object lacks, so each key is looked up first. A missing one is still written, as null, so
    // the set of members stays fixed.
    const auto it = status.find(key);
    out[key] = it == status.end() ? json::Value() : *it;
  }
  return out;
}

// Scales, rounds to a whole number and scales back: 2.25 to one place becomes 22.5, then 23, then
// 2.3. The half is judged on the binary product, so 1.005 to two places gives 1.0, as 1.005 * 100
// falls just below 100.5.
double rounded(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

std::string delay_state_text(bool running, const std::string& status_state, const std::string& block_state) {
  if (!running) return block_state;
  // Without " (" `find` gives npos, and `substr` then keeps the whole text.
  return status_state.substr(0, status_state.find(" ("));
}

json::Value state_document(Controller& controller) { return state_document(controller, controller.config()); }

json::Value state_document(Controller& controller, const config::Config& copy) {
  const json::Value redundancy = controller.redundancy().status();

  json::Value rows = json::Value::array();
  for (const auto& channel : controller.channels()) {
    auto record = copy.channel(channel->id);
    // A row needs the record's name and flags, so a channel that the copy lacks is left out.
    // "channel_ids" below comes from the controller alone and does not depend on the copy.
    if (!record) continue;
    rows.push_back(state_row(controller, *channel, **record));
  }

  // Held as a shared pointer so that the channel outlives its removal from the controller while
  // its records are copied.
  std::shared_ptr<Channel> mirrored;
  if (auto first = controller.channel(1)) {
    mirrored = *first;
  } else if (auto list = controller.channels(); !list.empty()) {
    mirrored = list.front();
  }
  // Without any channel: the records' defaults, and the flags of channel 1.
  const Mirror mirror = mirrored ? mirror_of(*mirrored) : Mirror{};
  const std::uint32_t id = mirrored ? mirrored->id : 1;

  json::Value doc = json::Value::object();
  doc["alarms"] = alarms::to_value(controller.alarm_centre().summary());
  doc["redundancy"] = redundancy_summary(redundancy);
  doc["watchdog_enabled"] = copy.watchdog.enabled;
  doc["channels"] = std::move(rows);
  doc["channel_ids"] = controller.channel_ids();
  doc["capacity"] = controller::to_value(controller.capacity());
  // These flags are asked of the controller by id, after the mirror was copied, and not taken from
  // `copy` or from the mirrored records.
  doc["delay_running"] = controller.delay_running(id);
  doc["delay_enabled"] = controller.block_enabled(id, controller::kDelay);
  doc["encoder_enabled"] = controller.block_enabled(id, controller::kEncoder);
  doc["decoder_enabled"] = controller.block_enabled(id, controller::kDecoder);
  doc["delay_lock"] = lock::to_value(controller.lock_state(id));
  doc["delay"] = record::to_value(mirror.delay);
  doc["encoder_running"] = controller.encoder_running(id);
  doc["decoder_running"] = controller.decoder_running(id);
  doc["encoder"] = record::to_value(mirror.encoder);
  doc["decoder"] = record::to_value(mirror.decoder);
  doc["gpio"] = gpio::to_value(gpio::status());
  doc["version"] = std::string(store::kAppVersion);
  doc["gpu"] = record::to_value(controller.gpu_info());
  doc["scheduling"] = prio::report();
  doc["data"] = record::to_value(controller.data_stats());
  doc["ndi_config"] = controller.ndi_summary();
  doc["ndi_error"] = controller.ndi_error() ? json::Value(*controller.ndi_error()) : json::Value();
  doc["config_path"] = controller.path();
  return doc;
}

json::Value channel_list(Controller& controller) { return channel_list(controller, controller.config()); }

json::Value channel_list(Controller& controller, const config::Config& copy) {
  json::Value entries = json::Value::array();
  for (const auto& channel : controller.channels()) {
    auto record = copy.channel(channel->id);
    if (!record) continue;
    entries.push_back(list_entry(controller, *channel, **record));
  }
  json::Value doc = json::Value::object();
  doc["channels"] = std::move(entries);
  doc["capacity"] = controller::to_value(controller.capacity());
  return doc;
}

result::Result<json::Value> panel_document(Controller& controller, std::uint32_t id) {
  const config::Config copy = controller.config();
  auto channel = controller.channel(id);
  auto record = copy.channel(id);
  // Both are needed: the channel for the live status, the record for the settings. They are
  // fetched separately, so a channel added or removed in between may be found in only one.
  if (!channel || !record) return result::Error(config::no_channel(id, controller.channel_ids()));

  const delay::DelayStats status = display_copy(*(*channel)->delay_stats);
  const alarms::Summary alarms = controller.alarm_centre().summary_on_channel(id);
  const std::optional<lock::Holder> holder = (*channel)->delay_lock.state();
  const bool running = (*channel)->delay_running();
  const config::ChannelConfig& rec = **record;

  json::Value channels = json::Value::array();
  // Lists every configured channel, even one the controller does not have; `channel_list` needs
  // both.
  for (const auto& c : copy.channels) channels.push_back(json::Value{{"id", c.id}, {"name", c.name}});

  json::Value doc = json::Value::object();
  doc["channel"] = id;
  doc["channel_name"] = rec.name;
  doc["channels"] = std::move(channels);
  doc["state"] = delay_state_text(running, status.state, controller.block_state(id, controller::kDelay));
  doc["running"] = running;
  doc["enabled"] = rec.delay.enabled;
  doc["depth_s"] = rounded(status.depth_s, 2);
  // The target comes from the status record here, while `channel_list` gives the configured depth.
  doc["target_s"] = status.depth_target_s;
  doc["dump_seconds"] = rec.delay.dump_seconds;
  doc["source_ok"] = status.source_connected;
  doc["alarms"] = alarms.active;
  doc["critical"] = alarms.critical;
  doc["worst"] = alarms.worst;
  doc["cough"] = status.cough_active;
  doc["censor"] = status.censor_active;
  doc["slate"] = status.slate_active;
  // Holder and principal come from the one copy of the lock state taken above, so they name the
  // same holder; both are null when nobody holds the lock.
  doc["lock"] = holder ? json::Value(holder->holder) : json::Value();
  doc["lock_principal"] = holder ? json::Value(holder->principal) : json::Value();
  doc["gpio"] = json::Value{{"enabled", copy.gpio.enabled}, {"connected", gpio::status().connected}};
  doc["version"] = std::string(store::kAppVersion);
  return doc;
}

json::Value redundancy_document(Controller& controller) {
  json::Value doc = controller.redundancy().status();
  const config::WatchdogConfig watchdog = controller.config().watchdog;
  // The members are written out by hand, so a new watchdog setting stays out of the document until
  // it is added here.
  doc["watchdog"] = json::Value{{"backoff_s", watchdog.backoff_s},
                                {"enabled", watchdog.enabled},
                                {"max_restarts_per_hour", watchdog.max_restarts_per_hour},
                                {"stall_s", watchdog.stall_s}};
  doc["instance"] = platform::host_name("hostname");
  return doc;
}

json::Value gpio_document(Controller& controller) {
  // One copy for both lists, so inputs and outputs come from the same configuration.
  const config::GpioConfig settings = controller.config().gpio;
  json::Value doc = json::Value::object();
  doc["status"] = gpio::to_value(gpio::status());
  doc["lamps"] = gpio::Lamp::catalog();
  doc["actions"] = std::string(gpio::kActionWords);
  doc["inputs"] = record::to_value(settings.inputs);
  doc["outputs"] = record::to_value(settings.outputs);
  return doc;
}

json::Value alarm_list(Controller& controller) {
  constexpr std::size_t kRecent = 50;
  alarms::AlarmCenter& centre = controller.alarm_centre();
  json::Value active = json::Value::array();
  for (const auto& alarm : centre.active()) active.push_back(alarms::to_value(alarm));
  const std::vector<alarms::Alarm> cleared = centre.recent();
  json::Value recent = json::Value::array();
  // Read from the back, which puts the newest first as long as `recent()` ends with the latest
  // cleared. Of 120 alarms, indexes 119 down to 70 are taken; fewer than 50 are all taken.
  for (auto it = cleared.rbegin(); it != cleared.rend() && recent.size() < kRecent; ++it) {
    recent.push_back(alarms::to_value(*it));
  }
  json::Value doc = json::Value::object();
  // A separate call after the lists were read, so its counts may already include a change they do
  // not show.
  doc["summary"] = alarms::to_value(centre.summary());
  doc["active"] = std::move(active);
  doc["recent"] = std::move(recent);
  doc["enabled"] = controller.config().alarms.enabled;
  return doc;
}

// A discovery that found nothing is a success, 200 with an empty array; only an error becomes 503.
Reply sources_reply(const result::Result<std::vector<std::string>>& found) {
  if (!found) return json_reply(503, json::Value{{"error", found.error().full()}});
  return json_reply(200, json::Value{{"sources", *found}});
}

}  // namespace quorvel::web
