/*
 * Encodes I420 pictures to an HEVC Annex B stream with x265, reached through the function table
 * the library exports for its build. `make` finds that table, checks that its build and picture
 * size match the compiled header, and then sets up parameters, encoder and two pictures in that
 * order. `encode` reuses those two pictures for each call, one to describe the input and one to
 * receive the properties of the output. Session owns all of it, so a failure halfway through
 * `make` frees just what was already made.
 */
#include "media/hevc_x265.hpp"

#include <x265.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/dynlib.hpp"
#include "base/text.hpp"

namespace quorvel::hevc_x265 {

// What x265 owns for one encoder; freed in reverse order, then the library.
struct X265Encoder::Session {
  dynlib::Library library;
  const x265_api* api = nullptr;
  x265_param* param = nullptr;
  x265_encoder* encoder = nullptr;
  x265_picture* in = nullptr;
  x265_picture* out = nullptr;

  explicit Session(dynlib::Library lib) : library(std::move(lib)) {}
  // Runs for half-built sessions too, so each object and each table entry is tested before use.
  // The library member goes after this body, since the table and its functions live inside it.
  ~Session() {
    if (api == nullptr) return;
    if (encoder != nullptr && api->encoder_close != nullptr) api->encoder_close(encoder);
    if (api->picture_free != nullptr) {
      if (in != nullptr) api->picture_free(in);
      if (out != nullptr) api->picture_free(out);
    }
    if (param != nullptr && api->param_free != nullptr) api->param_free(param);
  }
};

namespace {

// The only x265 build whose structures this program was compiled against.
constexpr int kBuild = 199;
// Compared with the size the library reports. `encode` accesses x265_picture fields directly, so a
// different layout would put them at wrong offsets.
constexpr int kPictureSize = 16816;
// Builds other than 199 are looked for only so that the error can name the build found; the check
// on `kBuild` then turns them down. 199 comes first so that a match ends the search at once.
constexpr int kSearchedBuilds[] = {199, 209, 215, 210, 200};

}  // namespace

const std::vector<std::string>& library_names() {
  static const std::vector<std::string> names{"libx265.so.199", "libx265.so"};
  return names;
}

X265Encoder::X265Encoder(std::unique_ptr<Session> session, std::uint32_t width, std::uint32_t height,
                         std::int32_t fps_num, std::int32_t fps_den, std::uint32_t gop)
    : session_(std::move(session)), width_(width), height_(height), fps_num_(fps_num),
      fps_den_(fps_den), gop_(gop) {}
X265Encoder::X265Encoder(X265Encoder&&) noexcept = default;
X265Encoder& X265Encoder::operator=(X265Encoder&&) noexcept = default;
X265Encoder::~X265Encoder() = default;

result::Result<X265Encoder> X265Encoder::make(std::uint32_t width, std::uint32_t height,
                                              std::int32_t fps_num, std::int32_t fps_den,
                                              std::uint32_t bitrate_kbps, std::uint32_t gop,
                                              const std::vector<std::string>& names) {
  auto library = dynlib::Library::open_first(names);
  if (!library)
    return result::Error(
        fmt::format("libx265 not found ({}) — no software HEVC encoder", text::join(names, ", ")));

  const x265_api* api = nullptr;
  for (int build : kSearchedBuilds) {
    using Get = const x265_api*(int);
    // The export name carries the build number, as in "x265_api_get_199". A library normally
    // exports only its own, so a missing name just moves on to the next.
    auto* get = reinterpret_cast<Get*>(library->find(fmt::format("x265_api_get_{}", build).c_str()));
    if (get == nullptr) continue;
    // Asks for the 8-bit table; a library built without 8-bit support can return null, and the
    // search goes on.
    api = get(8);
    if (api != nullptr) break;
  }
  if (api == nullptr) return result::Error("libx265: no x265_api_get_<build> export for 8-bit");
  if (api->api_build_number != kBuild || api->sizeof_picture != kPictureSize)
    return result::Error(fmt::format(
        "libx265 build {} found; this binary understands build 199 (x265 3.5)", api->api_build_number));

  // Created only after the build check, because from here on the destructor calls through the
  // table.
  auto s = std::make_unique<Session>(std::move(*library));
  s->api = api;
  const auto need = [](const void* fn) { return fn != nullptr; };
  if (!need(reinterpret_cast<const void*>(api->param_alloc))) return result::Error("x265 api");
  s->param = api->param_alloc();
  if (s->param == nullptr) return result::Error("x265 api");
  if (!need(reinterpret_cast<const void*>(api->param_default_preset))) return result::Error("x265 api");
  // The preset fills the whole parameter set, so it has to come before the options below, which
  // override parts of it.
  if (api->param_default_preset(s->param, "veryfast", "zerolatency") != 0)
    return result::Error("x265: preset");

  if (!need(reinterpret_cast<const void*>(api->param_parse))) return result::Error("x265 api");
  const std::string kbps = std::to_string(bitrate_kbps);
  const std::string keyint = std::to_string(gop);
  // Equal rate, maximum rate and buffer size make the buffer hold one second: 4000 kbit/s gets a
  // 4000 kbit buffer. Equal `keyint` and `min-keyint` fix the GOP length, and without B-frames
  // pictures leave in input order. Repeated headers let a decoder start at any keyframe. A zero or
  // negative frame rate term becomes 1 here, while the encoder object keeps the value it was
  // given.
  const std::pair<const char*, std::string> options[] = {
      {"input-res", fmt::format("{}x{}", width, height)},
      {"fps", fmt::format("{}/{}", std::max(fps_num, 1), std::max(fps_den, 1))},
      {"input-csp", "i420"},
      {"bitrate", kbps},
      {"vbv-maxrate", kbps},
      {"vbv-bufsize", kbps},
      {"keyint", keyint},
      {"min-keyint", keyint},
      {"bframes", "0"},
      {"repeat-headers", "1"},
      {"aud", "1"},
      {"annexb", "1"},
      {"log-level", "error"},
  };
  for (const auto& [name, value] : options)
    if (api->param_parse(s->param, name, value.c_str()) != 0)
      return result::Error(fmt::format("x265: option {}={} rejected", name, value));

  if (!need(reinterpret_cast<const void*>(api->param_apply_profile))) return result::Error("x265 api");
  api->param_apply_profile(s->param, "main");

  if (!need(reinterpret_cast<const void*>(api->encoder_open))) return result::Error("x265 api");
  s->encoder = api->encoder_open(s->param);
  if (s->encoder == nullptr) return result::Error("x265: encoder_open failed");

  if (!need(reinterpret_cast<const void*>(api->picture_alloc)) ||
      !need(reinterpret_cast<const void*>(api->picture_init)))
    return result::Error("x265 api");
  s->in = api->picture_alloc();
  s->out = api->picture_alloc();
  if (s->in == nullptr || s->out == nullptr) return result::Error("x265 api");
  // Needs the final parameters, from which x265 sets the picture's defaults; `encode` then
  // overwrites the fields that change.
  api->picture_init(s->param, s->in);
  api->picture_init(s->param, s->out);
  return X265Encoder(std::move(s), width, height, fps_num, fps_den, gop);
}

result::Result<std::optional<venc::Encoded>> X265Encoder::encode(venc::I420 frame, std::int64_t pts_90k,
                                                                  bool key) {
  const std::size_t luma = std::size_t{width_} * height_;
  const std::size_t chroma = std::size_t{width_ / 2} * (height_ / 2);
  // Guards the plane pointers below. At 1920x1080 luma is 2073600 and each chroma plane 518400, so
  // U starts at 2073600, V at 2592000, and 3110400 bytes are required. With odd sizes the halved
  // planes need less than this bound.
  if (frame.size() < luma * 3 / 2) return result::Error("short frame");
  Session& s = *session_;
  if (s.api->encoder_encode == nullptr) return result::Error("x265 api");

  auto* base = const_cast<std::uint8_t*>(frame.data());  // x265 only reads the planes
  // `s.in` still points into the caller's buffer after this call returns, so all three pointers
  // must be set again before each encode.
  s.in->planes[0] = base;
  s.in->planes[1] = base + luma;
  s.in->planes[2] = base + luma + chroma;
  s.in->stride[0] = static_cast<int>(width_);
  s.in->stride[1] = s.in->stride[2] = static_cast<int>(width_ / 2);
  s.in->bitDepth = 8;
  s.in->colorSpace = X265_CSP_I420;
  s.in->pts = pts_90k;
  // A requested key picture is forced to IDR; otherwise x265 chooses the type, which includes the
  // regular keyframes of the GOP.
  s.in->sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;

  x265_nal* nals = nullptr;
  std::uint32_t count = 0;
  const int rc = s.api->encoder_encode(s.encoder, &nals, &count, s.in, s.out);
  if (rc < 0) return result::Error(fmt::format("x265: encode error {}", rc));
  // No output is not an error: the empty optional tells the caller that x265 took the picture but
  // has nothing to hand out yet.
  if (rc == 0 || count == 0) return std::optional<venc::Encoded>();
  venc::Encoded out;
  std::size_t size = 0;
  // The NAL units belong to the encoder and are valid only until its next call, so they are copied
  // out, joined in order into one buffer.
  for (std::uint32_t i = 0; i < count; ++i) size += nals[i].sizeBytes;
  out.bytes.reserve(size);
  for (std::uint32_t i = 0; i < count; ++i)
    out.bytes.insert(out.bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
  // Read from the output picture and not from `key`, so keyframes that x265 placed itself are
  // reported as well.
  out.key = s.out->sliceType == X265_TYPE_IDR || s.out->sliceType == X265_TYPE_I;
  return std::optional<venc::Encoded>(std::move(out));
}

}  // namespace quorvel::hevc_x265
