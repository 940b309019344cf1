// The libde265 software HEVC decoder, loaded at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/vdec.hpp"

namespace quorvel::hevc_de265 {

// The library file names tried, in order.
const std::vector<std::string>& library_names();

// One libde265 decoder context with 4 worker threads; 8-bit 4:2:0 only. Used
// by one thread at a time.
class De265Decoder {
 public:
  // `names` replaces the library names (tests load a library by path).
  static result::Result<De265Decoder> make(const std::vector<std::string>& names = library_names());
  De265Decoder(De265Decoder&&) noexcept;
  De265Decoder& operator=(De265Decoder&&) noexcept;
  ~De265Decoder();

  // Pushes one Annex B access unit with its timestamp and returns the
  // pictures libde265 put out, in display order, each with its own
  // timestamp. A picture comes out once the next unit has begun.
  // Error: "de265_push_data: error {}".
  result::Result<std::vector<vdec::TimedFrame>> decode(std::span<const std::uint8_t> access_unit,
                                                       std::uint64_t pts);

  // Ends the stream and returns the pictures still held, in display order.
  // The decoder takes no further units after it.
  result::Result<std::vector<vdec::TimedFrame>> flush();

 private:
  struct Session;
  explicit De265Decoder(std::unique_ptr<Session> session);

  std::unique_ptr<Session> session_;
};

}  // namespace quorvel::hevc_de265
