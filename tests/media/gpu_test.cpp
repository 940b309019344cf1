/*
 * Checks GPU detection first with the default library names, where no driver is expected, and then
 * against a fake driver library. open_fake_nvidia() gives access to that library's state, and
 * passing the same library to detect() makes the probe answer from it, so settings must be written
 * before the call. The other tests cover fixed-size text conversion and JSON member order.
 */
#include "media/gpu.hpp"

#include <gtest/gtest.h>

#include "base/record.hpp"
#include "support/fake_nvidia.hpp"

namespace quorvel::gpu {
namespace {

// Holds only where the default NVML library cannot be loaded; a machine with a real driver fails
// it.
TEST(GpuProbe, NoDriverOnThisMachine) {
  const GpuInfo info = detect();
  EXPECT_FALSE(info.nvidia);
  EXPECT_FALSE(info.nvenc);
  EXPECT_EQ(info.detail, "no NVIDIA driver library (NVML) found");
  EXPECT_EQ(info.summary(), "no NVIDIA GPU (no NVIDIA driver library (NVML) found)");
}

TEST(GpuProbe, FakeDriver) {
  FakeNvidia* fake = open_fake_nvidia();
  ASSERT_NE(fake, nullptr);
  const struct {
    const char* label;
    unsigned devices;
    int init_result;
    // The low four bits are the minor number and the bits above them the major: 0xC2 reads as
    // 12.2, 0xB1 as 11.1. Zero counts as no NVENC.
    std::uint32_t version;
    bool nvenc_present;
    std::string summary;
    std::string detail;
  } cases[] = {
      {"one GPU", 1, 0, 0xC2, true, "Fake RTX · driver 550.54 · NVENC API 12.2", ""},
      {"three GPUs", 3, 0, 0xB1, true, "Fake RTX · driver 550.54 · NVENC API 11.1", "3 NVIDIA GPUs, first shown"},
      {"NVENC version 0", 1, 0, 0, true, "Fake RTX · driver 550.54 · NVENC not available", ""},
      {"no NVENC library", 1, 0, 0xC2, false, "Fake RTX · driver 550.54 · NVENC not available", ""},
      {"no device, NVENC answers", 0, 0, 0xC2, true, "NVIDIA · NVENC API 12.2",
       "NVML present but reported no usable device"},
      {"init fails, no NVENC", 1, 999, 0xC2, false,
       "no NVIDIA GPU (NVML present but reported no usable device)", "NVML present but reported no usable device"},
  };
  // The fake's state outlives a round, so it is reset each time; otherwise a setting such as init
  // result 999 would carry over.
  for (const auto& c : cases) {
    *fake = FakeNvidia{};
    fake->nvml_devices = c.devices;
    fake->nvml_init_result = c.init_result;
    fake->nvenc_max_version = c.version;
    const GpuInfo info = detect(QUORVEL_FAKE_NVIDIA, c.nvenc_present ? QUORVEL_FAKE_NVIDIA : "libabsent-encode.so.1");
    EXPECT_EQ(info.summary(), c.summary) << c.label;
    EXPECT_EQ(info.detail, c.detail) << c.label;
    // NVENC answering alone does not set the flag: with 0 devices the summary still names an API
    // version, yet nvidia is false.
    EXPECT_EQ(info.nvidia, c.devices > 0 && c.init_result == 0) << c.label;
  }
}

TEST(GpuProbe, NameBufferWithoutTerminator) {
  FakeNvidia* fake = open_fake_nvidia();
  ASSERT_NE(fake, nullptr);
  fake->nvml_name_unterminated = true;
  const GpuInfo info = detect(QUORVEL_FAKE_NVIDIA, QUORVEL_FAKE_NVIDIA);
  // The name fills its 96 bytes without a zero, so reading has to stop at the end of the array.
  EXPECT_EQ(info.name, std::string(96, 'G'));
  EXPECT_EQ(fake->nvml_shutdowns, 1);
}

TEST(GpuCstr, StopsAtZeroAndReplacesInvalidUtf8) {
  const char plain[8] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(cstr(plain), "ab");
  const char whole[3] = {'x', 'y', 'z'};
  EXPECT_EQ(cstr(whole), "xyz");
  const char bad[4] = {'a', static_cast<char>(0xff), 'b', 0};
  // The invalid byte becomes the three bytes of U+FFFD. The literal is split because b is a hex
  // digit and would extend the \xBD escape.
  EXPECT_EQ(cstr(bad), "a\xEF\xBF\xBD" "b");
}

TEST(GpuInfoJson, MembersSortedByName) {
  GpuInfo info{"Fake RTX", "550.54", "12.2", "", true, true};
  // Text output keeps the record's own member order; only the value form below is sorted.
  EXPECT_EQ(record::to_text(info, json::Layout::compact),
            R"({"nvidia":true,"name":"Fake RTX","driver":"550.54","nvenc":true,"nvenc_api":"12.2","detail":""})");
  EXPECT_EQ(record::to_value(info).dump(),
            R"({"detail":"","driver":"550.54","name":"Fake RTX","nvenc":true,"nvenc_api":"12.2","nvidia":true})");
}

}  // namespace
}  // namespace quorvel::gpu
