/*
 * Reads the first GPU's name and driver version through NVML and the highest NVENC API version
 * through the encoder library, both loaded at run time so that neither has to be installed. The
 * two probes are independent: a failed one leaves its flag false and the other still runs.
 * `detect` fills one GpuInfo from both, and `summary` turns that into a line of text.
 */
#include "media/gpu.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/dynlib.hpp"
#include "base/record.hpp"
#include "base/text.hpp"

namespace quorvel::gpu {
namespace {

// The few NVML declarations used here (NVML ships no Debian header).
using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
using NvmlInit = nvmlReturn_t();
using NvmlDeviceGetCount = nvmlReturn_t(unsigned int*);
using NvmlDeviceGetHandleByIndex = nvmlReturn_t(unsigned int, nvmlDevice_t*);
using NvmlDeviceGetName = nvmlReturn_t(nvmlDevice_t, char*, unsigned int);
using NvmlSystemGetDriverVersion = nvmlReturn_t(char*, unsigned int);
using NvmlShutdown = nvmlReturn_t();
using NvEncodeApiGetMaxSupportedVersion = int(std::uint32_t*);

// F is a function type, so the result is a typed function pointer; callers test it for null before
// calling.
template <class F>
F* fn(const dynlib::Library& lib, const char* name) {
  return reinterpret_cast<F*>(lib.find(name));
}

// The management library's part; false when no usable device was read.
bool probe_nvml(const dynlib::Library& lib, GpuInfo& info) {
  auto* init = fn<NvmlInit>(lib, "nvmlInit_v2");
  if (init == nullptr || init() != 0) return false;
  // Looked up right after the successful init because every exit from here on has to pair that
  // init with a shutdown, through `fail` or at the end.
  auto* shutdown = fn<NvmlShutdown>(lib, "nvmlShutdown");
  const auto fail = [&] {
    if (shutdown != nullptr) shutdown();
    return false;
  };
  auto* get_count = fn<NvmlDeviceGetCount>(lib, "nvmlDeviceGetCount_v2");
  unsigned int count = 0;
  if (get_count == nullptr || get_count(&count) != 0 || count == 0) return fail();
  auto* get_handle = fn<NvmlDeviceGetHandleByIndex>(lib, "nvmlDeviceGetHandleByIndex_v2");
  nvmlDevice_t device = nullptr;
  if (get_handle == nullptr || get_handle(0, &device) != 0) return fail();
  auto* get_name = fn<NvmlDeviceGetName>(lib, "nvmlDeviceGetName");
  if (get_name == nullptr) return fail();
  char name[96] = {};
  // A failed query only leaves the text empty, and the device still counts as usable; a missing
  // function fails the whole probe.
  if (get_name(device, name, sizeof name) == 0) info.name = cstr(name);
  auto* get_driver = fn<NvmlSystemGetDriverVersion>(lib, "nvmlSystemGetDriverVersion");
  if (get_driver == nullptr) return fail();
  char driver[80] = {};
  if (get_driver(driver, sizeof driver) == 0) info.driver = cstr(driver);
  if (shutdown != nullptr) shutdown();
  info.detail = count >= 2 ? fmt::format("{} NVIDIA GPUs, first shown", count) : "";
  return true;
}

}  // namespace

// The pointer argument is never read; its type alone selects this overload.
const record::Table<GpuInfo>& record_table(const GpuInfo*) {
  using R = GpuInfo;
  using record::field;
  static const record::Table<R> table{"GpuInfo",
                                      {field("nvidia", &R::nvidia), field("name", &R::name),
                                       field("driver", &R::driver), field("nvenc", &R::nvenc),
                                       field("nvenc_api", &R::nvenc_api), field("detail", &R::detail)}};
  return table;
}

std::string cstr(std::span<const char> buffer) {
  // Without a zero byte `end` is the end of the buffer, so the whole buffer is taken and nothing
  // past it is read.
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  const auto bytes = static_cast<std::int32_t>(end - buffer.begin());
  return text::lossy_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(bytes)));
}

std::string GpuInfo::summary() const {
  // NVENC alone is enough for a full line: with no name read it starts with "NVIDIA" and leaves
  // out the driver.
  if (!nvidia && !nvenc) return fmt::format("no NVIDIA GPU ({})", detail);
  std::string out = name.empty() ? "NVIDIA" : name;
  if (!driver.empty()) out += fmt::format(" · driver {}", driver);
  out += nvenc ? fmt::format(" · NVENC API {}", nvenc_api) : std::string(" · NVENC not available");
  return out;
}

GpuInfo detect(const std::string& nvml_library, const std::string& nvenc_library) {
  GpuInfo info;
  if (auto nvml = dynlib::Library::open(nvml_library); !nvml) {
    info.detail = "no NVIDIA driver library (NVML) found";
  } else if (probe_nvml(*nvml, info)) {
    info.nvidia = true;
  } else {
    info.detail = "NVML present but reported no usable device";
  }

  if (auto nvenc = dynlib::Library::open(nvenc_library)) {
    auto* get_version = fn<NvEncodeApiGetMaxSupportedVersion>(*nvenc, "NvEncodeAPIGetMaxSupportedVersion");
    std::uint32_t version = 0;
    if (get_version != nullptr && get_version(&version) == 0 && version != 0) {
      // The low four bits are the minor version, the rest the major: 193 (0xC1) gives 193 >> 4 =
      // 12 and 193 & 0xf = 1, so "12.1".
      info.nvenc_api = fmt::format("{}.{}", version >> 4, version & 0xf);
      info.nvenc = true;
    }
  }
  return info;
}

}  // namespace quorvel::gpu
