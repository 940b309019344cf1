// The fill checks that open files: still images and MPEG-TS clips.
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <sys/stat.h>

#include <fmt/format.h>
#include <stb/stb_image.h>

#include "base/rules.hpp"
#include "config/fill_rules.hpp"
#include "media/demux.hpp"

namespace quorvel::fill {
namespace {

using result::Status;

using rules::fail;

// An existing regular file (or a link to one): a folder is not a picture or
// a clip, so it counts as not found.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string os_error() { return std::generic_category().message(errno); }

// The reason stb gives, or a plain word when it gives none.
std::string stb_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

// Width and height from a PNG's header chunk, which the format puts first.
// stb refuses a header it cannot hold in memory without saying why, so the
// size is read here to name it.
bool png_size(std::FILE* f, int& width, int& height) {
  unsigned char h[24];
  if (std::fread(h, 1, sizeof h, f) != sizeof h) return false;
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(h, kSignature, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return false;
  auto be32 = [&](int at) {
    return (std::uint32_t{h[at]} << 24) | (std::uint32_t{h[at + 1]} << 16) | (std::uint32_t{h[at + 2]} << 8) |
           std::uint32_t{h[at + 3]};
  };
  const std::uint32_t w = be32(16), ht = be32(20);
  width = static_cast<int>(std::min<std::uint32_t>(w, 0x7FFFFFFF));
  height = static_cast<int>(std::min<std::uint32_t>(ht, 0x7FFFFFFF));
  return true;
}

class DiskChecks final : public FileChecks {
 public:
  Status image(std::string_view label, std::string_view path_view) const override {
    const std::string path(path_view);
    if (!exists(path)) return fail(fmt::format("{}: image not found: {}", label, path));
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(fmt::format("{}: image {}: {}", label, path, os_error()));
    int width = 0, height = 0, channels = 0;
    // The header alone first: a picture too large to hold is refused before
    // any of it is decoded.
    const bool png = png_size(f.get(), width, height);
    std::fseek(f.get(), 0, SEEK_SET);
    if (!png && stbi_info_from_file(f.get(), &width, &height, &channels) == 0) {
      return fail(fmt::format("{}: image {}: {}", label, path, stb_reason()));
    }
    if (width > kMaxImageSide || height > kMaxImageSide) {
      return fail(fmt::format("{}: image too large: {} is {} × {} pixels (at most {} × {})", label, path, width,
                              height, kMaxImageSide, kMaxImageSide));
    }
    std::fseek(f.get(), 0, SEEK_SET);
    stbi_uc* pixels = stbi_load_from_file(f.get(), &width, &height, &channels, 0);
    if (pixels == nullptr) return fail(fmt::format("{}: image {} does not decode: {}", label, path, stb_reason()));
    stbi_image_free(pixels);
    return result::ok();
  }

  Status clip(std::string_view label, std::string_view path_view) const override {
    const std::string path(path_view);
    if (!exists(path)) return fail(fmt::format("{}: clip not found: {}", label, path));
    auto probed = probe(path);
    if (!probed) return fail(fmt::format("{}: clip {}: {}", label, path, probed.error().text()));
    return result::ok();
  }

 private:
  static Status probe(const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(os_error());
    std::vector<std::uint8_t> bytes(kClipProbeBytes);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f.get());
    if (std::ferror(f.get())) return fail(os_error());
    bytes.resize(got);
    if (bytes.size() < 188 || bytes[0] != 0x47) return fail("not an MPEG transport stream (.ts)");
    demux::Demux demux;
    // The text counts the whole packets read from the file, however many
    // of them the demultiplexer needed.
    const std::size_t packets = bytes.size() / 188;
    for (std::size_t fed = 0; fed < packets && !demux.have_pmt(); ++fed) {
      demux.push(std::span<const std::uint8_t>(bytes).subspan(fed * 188, 188));
    }
    const std::string& codec = demux.info().video_codec;
    if (!demux.have_pmt() || (codec != "H.264" && codec != "HEVC")) {
      return fail(fmt::format("no H.264/HEVC video program found in the first {} packets", packets));
    }
    return result::ok();
  }
};

}  // namespace

const FileChecks& disk_checks() {
  static const DiskChecks checks;
  return checks;
}

}  // namespace quorvel::fill
