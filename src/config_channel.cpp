/*
 * Gives each per-channel settings struct its record table, which pairs key strings with pointers
 * to the members that hold the values. An overload is picked by the static type of its pointer
 * argument, whose value is never read, so a null one will do. Each table is a function-local
 * static: it is built once, on the first call and without a race between threads, and the returned
 * reference stays good until statics are destroyed at exit.
 */
#include "config_channel.hpp"

#include "record.hpp"

namespace quorvel::config {

const record::Table<NdiConfig>& record_table(const NdiConfig*) {
  // The struct has no members, so the list is empty; a member added to it stays unknown to this
  // table until it gets an entry here.
  static const record::Table<NdiConfig> table{"NdiConfig", std::vector<record::Field<NdiConfig>>{}};
  return table;
}

const record::Table<EncoderConfig>& record_table(const EncoderConfig*) {
  using R = EncoderConfig;
  static const record::Table<R> table{"EncoderConfig", {record::field("enabled", &R::enabled)}};
  return table;
}

const record::Table<VideoConfig>& record_table(const VideoConfig*) {
  static const record::Table<VideoConfig> table{"VideoConfig", std::vector<record::Field<VideoConfig>>{}};
  return table;
}

const record::Table<AudioConfig>& record_table(const AudioConfig*) {
  static const record::Table<AudioConfig> table{"AudioConfig", std::vector<record::Field<AudioConfig>>{}};
  return table;
}

const record::Table<TsOutConfig>& record_table(const TsOutConfig*) {
  using R = TsOutConfig;
  static const record::Table<R> table{"TsOutConfig", {record::field("service_id", &R::service_id)}};
  return table;
}

const record::Table<SrtConfig>& record_table(const SrtConfig*) {
  using R = SrtConfig;
  static const record::Table<R> table{"SrtConfig", {
      record::field("mode", &R::mode),
      record::field("host", &R::host),
      record::field("port", &R::port),
  }};
  return table;
}

const record::Table<ScteConfig>& record_table(const ScteConfig*) {
  static const record::Table<ScteConfig> table{"ScteConfig", std::vector<record::Field<ScteConfig>>{}};
  return table;
}

const record::Table<DecoderConfig>& record_table(const DecoderConfig*) {
  using R = DecoderConfig;
  // The `srt` entry points at a whole SrtConfig, whose own keys stand in that struct's table and
  // are not repeated here.
  static const record::Table<R> table{"DecoderConfig", {
      record::field("enabled", &R::enabled),
      record::field("srt", &R::srt),
      record::field("ndi_name", &R::ndi_name),
  }};
  return table;
}

const record::Table<DelayConfig>& record_table(const DelayConfig*) {
  using R = DelayConfig;
  static const record::Table<R> table{"DelayConfig", {
      record::field("enabled", &R::enabled),
      record::field("ndi_name", &R::ndi_name),
  }};
  return table;
}

}  // namespace quorvel::config
