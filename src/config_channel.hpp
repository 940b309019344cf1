// Per-channel sections of the configuration document.
#pragma once

#include <cstdint>
#include <string>

#include "record_fwd.hpp"

namespace quorvel::config {

// With no members the defaulted comparison has nothing to compare, so two of these are equal.
struct NdiConfig {
  bool operator==(const NdiConfig&) const = default;
};

struct EncoderConfig {
  bool enabled = true;
  bool operator==(const EncoderConfig&) const = default;
};

struct VideoConfig {
  bool operator==(const VideoConfig&) const = default;
};

struct AudioConfig {
  bool operator==(const AudioConfig&) const = default;
};

struct TsOutConfig {
  std::uint16_t service_id = 1;
  bool operator==(const TsOutConfig&) const = default;
};

// Member order matters: DecoderConfig fills this struct by position, so swapping `mode` and `host`
// would still compile and put each text in the other's place.
struct SrtConfig {
  std::string mode = "caller";
  std::string host = "127.0.0.1";
  std::uint16_t port = 9001;
  bool operator==(const SrtConfig&) const = default;
};

struct ScteConfig {
  bool operator==(const ScteConfig&) const = default;
};

struct DecoderConfig {
  bool enabled = false;
  // Replaces all three SrtConfig defaults: a fresh decoder section has mode "listener" and port
  // 9002, where a plain SrtConfig has "caller" and 9001.
  SrtConfig srt{"listener", "0.0.0.0", 9002};
  std::string ndi_name = "quorvel decoder";
  bool operator==(const DecoderConfig&) const = default;
};

struct DelayConfig {
  bool enabled = false;
  std::string ndi_name = "quorvel delay";
  bool operator==(const DelayConfig&) const = default;
};

// Returning references lets this header do with record_fwd.hpp; the definitions include
// record.hpp. A new section struct needs its overload declared here as well as defined.
const record::Table<NdiConfig>& record_table(const NdiConfig*);
const record::Table<EncoderConfig>& record_table(const EncoderConfig*);
const record::Table<VideoConfig>& record_table(const VideoConfig*);
const record::Table<AudioConfig>& record_table(const AudioConfig*);
const record::Table<TsOutConfig>& record_table(const TsOutConfig*);
const record::Table<SrtConfig>& record_table(const SrtConfig*);
const record::Table<ScteConfig>& record_table(const ScteConfig*);
const record::Table<DecoderConfig>& record_table(const DecoderConfig*);
const record::Table<DelayConfig>& record_table(const DelayConfig*);

}  // namespace quorvel::config
