/*
 * Decodes HEVC access units to tight I420 frames with libde265, whose functions are looked up by
 * name at run time. `make` loads the library, binds every function and only then creates the
 * context; `decode` and `flush` each feed that context and let `Session::collect` drain it.
 * Timestamps travel through libde265 with the data, so a picture that comes out late still carries
 * its own time.
 */
#include "media/hevc_de265.hpp"

#include <libde265/de265.h>

#include <cstring>

#include <fmt/format.h>

#include "base/dynlib.hpp"
#include "base/text.hpp"

namespace quorvel::hevc_de265 {

// The library handle, the functions bound from it and the one decoder context. The decltype of
// each pointer follows the header's declaration, so a call is checked against the real signature
// although nothing is linked.
struct De265Decoder::Session {
  dynlib::Library library;
  decltype(&de265_new_decoder) new_decoder = nullptr;
  decltype(&de265_start_worker_threads) start_worker_threads = nullptr;
  decltype(&de265_push_data) push_data = nullptr;
  decltype(&de265_flush_data) flush_data = nullptr;
  decltype(&de265_decode) decode = nullptr;
  decltype(&de265_get_next_picture) get_next_picture = nullptr;
  decltype(&de265_get_image_width) get_image_width = nullptr;
  decltype(&de265_get_image_height) get_image_height = nullptr;
  decltype(&de265_get_image_plane) get_image_plane = nullptr;
  decltype(&de265_get_image_PTS) get_image_PTS = nullptr;
  decltype(&de265_get_chroma_format) get_chroma_format = nullptr;
  decltype(&de265_get_bits_per_pixel) get_bits_per_pixel = nullptr;
  decltype(&de265_free_decoder) free_decoder = nullptr;
  de265_decoder_context* context = nullptr;

  explicit Session(dynlib::Library lib) : library(std::move(lib)) {}
  // A context exists only after every function was bound, so `free_decoder` is valid whenever
  // `context` is set. The library member is destroyed after this body, so its code is still loaded
  // during the call.
  ~Session() {
    if (context != nullptr) free_decoder(context);
  }

  // Decodes what it can (at most 256 rounds) and takes every picture put
  // out, each with the time pushed with the unit that coded it.
  std::vector<vdec::TimedFrame> collect() {
    std::vector<vdec::TimedFrame> out;
    for (int round = 0; round < 256; ++round) {
      int more = 0;
      // The error code is looked at only after the ready pictures were taken, so a round that
      // stops for lack of input still hands out what it finished. A picture that `convert` refuses
      // is dropped and the loop goes on with the next.
      const de265_error err = decode(context, &more);
      while (const de265_image* image = get_next_picture(context))
        if (auto frame = convert(image))
          out.emplace_back(std::move(*frame), static_cast<std::uint64_t>(get_image_PTS(image)));
      // `more` at 0 means libde265 has nothing further to do for now; the bound of 256 rounds ends
      // the loop even if it keeps asking for more.
      if (err != DE265_OK || more == 0) break;
    }
    return out;
  }

  // One picture as tight I420, or nothing when it is not 8-bit 4:2:0 or a
  // plane is missing.
  std::optional<vdec::DecodedFrame> convert(const de265_image* image) const {
    if (get_chroma_format(image) != de265_chroma_420 || get_bits_per_pixel(image, 0) != 8)
      return std::nullopt;
    const int w = get_image_width(image, 0);
    const int h = get_image_height(image, 0);
    if (w <= 0 || h <= 0) return std::nullopt;
    vdec::DecodedFrame frame;
    frame.width = static_cast<std::uint32_t>(w);
    frame.height = static_cast<std::uint32_t>(h);
    frame.data.reserve(vdec::i420_size(frame.width, frame.height));
    // Appends one plane row by row, because the stride may be larger than the visible width and
    // the padding must not reach the output. The planes land in the order Y, U, V only because of
    // the order of the calls below.
    const auto copy = [&](int channel, int cols, int rows) {
      int stride = 0;
      const std::uint8_t* plane = get_image_plane(image, channel, &stride);
      if (plane == nullptr) return false;
      for (int r = 0; r < rows; ++r) {
        const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(r) * stride;
        frame.data.insert(frame.data.end(), row, row + cols);
      }
      return true;
    };
    // A picture one pixel wide or high has no chroma samples after halving, so both chroma copies
    // are skipped. At 1920x1080 the three copies append 2073600, 518400 and 518400 bytes, 3110400
    // in all.
    if (copy(0, w, h) && h / 2 != 0 && w > 1 && copy(1, w / 2, h / 2)) copy(2, w / 2, h / 2);
    // Catches a plane that was missing above: the `false` from `copy` only stops the later copies,
    // and the short size is what rejects the frame.
    if (frame.data.size() != vdec::i420_size(frame.width, frame.height)) return std::nullopt;
    return frame;
  }
};

const std::vector<std::string>& library_names() {
  static const std::vector<std::string> names{"libde265.so.0", "libde265.so"};
  return names;
}

De265Decoder::De265Decoder(std::unique_ptr<Session> session) : session_(std::move(session)) {}
// The move operations and the destructor are defined here because the unique_ptr needs the
// complete Session to delete it, and the header only declares that type. A moved-from decoder has
// no session and must not be used again.
De265Decoder::De265Decoder(De265Decoder&&) noexcept = default;
De265Decoder& De265Decoder::operator=(De265Decoder&&) noexcept = default;
De265Decoder::~De265Decoder() = default;

result::Result<De265Decoder> De265Decoder::make(const std::vector<std::string>& names) {
  auto library = dynlib::Library::open_first(names);
  if (!library)
    return result::Error(
        fmt::format("libde265 not found ({}) — no software HEVC decoder", text::join(names, ", ")));
  auto s = std::make_unique<Session>(std::move(*library));
  dynlib::Binder binder(s->library);
  // The binder remembers a function it could not find, so one test after the last bind covers them
  // all.
  const auto bind = [&](auto& fn, const char* name) { binder.bind(fn, name); };
  bind(s->new_decoder, "de265_new_decoder");
  bind(s->start_worker_threads, "de265_start_worker_threads");
  bind(s->push_data, "de265_push_data");
  bind(s->flush_data, "de265_flush_data");
  bind(s->decode, "de265_decode");
  bind(s->get_next_picture, "de265_get_next_picture");
  bind(s->get_image_width, "de265_get_image_width");
  bind(s->get_image_height, "de265_get_image_height");
  bind(s->get_image_plane, "de265_get_image_plane");
  bind(s->get_image_PTS, "de265_get_image_PTS");
  bind(s->get_chroma_format, "de265_get_chroma_format");
  bind(s->get_bits_per_pixel, "de265_get_bits_per_pixel");
  bind(s->free_decoder, "de265_free_decoder");
  if (binder.missing()) return *binder.missing();
  // Must follow the test for missing functions. On an error return the session is destroyed with a
  // null context, so only the library is released.
  s->context = s->new_decoder();
  if (s->context == nullptr) return result::Error("de265_new_decoder failed");
  (void)s->start_worker_threads(s->context, 4);
  return De265Decoder(std::move(s));
}

// The access unit is not marked as ended: libde265 empties its reorder
// buffer at every end-of-frame mark, which would hand out the pictures of a
// stream with B-frames in decode order. Unmarked, a picture is complete when
// the next unit begins, and libde265 puts pictures out in display order.
result::Result<std::vector<vdec::TimedFrame>> De265Decoder::decode(std::span<const std::uint8_t> au,
                                                                   std::uint64_t pts) {
  Session& s = *session_;
  // The timestamp goes in as libde265's signed type and `collect` casts it back, which restores
  // the same 64-bit value.
  const de265_error pushed = s.push_data(s.context, au.data(), static_cast<int>(au.size()),
                                         static_cast<de265_PTS>(pts), nullptr);
  if (pushed != DE265_OK) return result::Error(fmt::format("de265_push_data: error {}", static_cast<int>(pushed)));
  return s.collect();
}

result::Result<std::vector<vdec::TimedFrame>> De265Decoder::flush() {
  Session& s = *session_;
  // Tells libde265 that no more data follows, so that `collect` also gets the last picture and
  // those held for reordering.
  s.flush_data(s.context);
  return s.collect();
}

}  // namespace quorvel::hevc_de265
