// A stand-in x265 library whose only entry point is for build 209.
#include <x265.h>

namespace {
x265_api table = [] {
  x265_api api{};
  api.api_major_version = 3;
  api.api_build_number = 209;
  api.sizeof_picture = 16816;
  api.bit_depth = 8;
  return api;
}();
}  // namespace

extern "C" __attribute__((visibility("default"))) const x265_api* x265_api_get_209(int) { return &table; }
