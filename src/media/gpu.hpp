// A one-time look at the NVIDIA GPU and driver, without opening an encoder.
#pragma once

#include <span>
#include <string>

#include "base/json.hpp"
#include "base/record_fwd.hpp"

namespace quorvel::gpu {

// The NVIDIA management library's file name.
inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

struct GpuInfo {
  std::string name;       // the first GPU's name
  std::string driver;     // driver version
  std::string nvenc_api;  // highest NVENC API as "major.minor"
  std::string detail;     // a remark, or empty
  bool nvidia = false;    // a GPU was found through the management library
  bool nvenc = false;     // the NVENC library reported a supported version

  // One line for logs and the operator.
  std::string summary() const;

  bool operator==(const GpuInfo&) const = default;
};

const record::Table<GpuInfo>& record_table(const GpuInfo*);

// Probes the management library, then the NVENC library, releasing both
// before returning; never fails. The names replace the file names (tests).
GpuInfo detect(const std::string& nvml_library = kNvmlLibrary,
               const std::string& nvenc_library = "libnvidia-encode.so.1");

// The bytes up to the first zero (or all), as UTF-8 with invalid sequences
// replaced by U+FFFD.
std::string cstr(std::span<const char> buffer);

}  // namespace quorvel::gpu
