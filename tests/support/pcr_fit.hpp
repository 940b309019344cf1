// What the pacing measurements share: the PCR a datagram carries, and how
// far timed points stray from the straight line through them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::test {

struct PcrAt {
  std::uint64_t pcr = 0;     // 27 MHz
  std::size_t packet = 0;    // its packet's place in the datagram, from 0
};

// The first PCR among the 188-byte packets of `n` bytes at `d`, with the
// place of the packet that carries it.
inline std::optional<PcrAt> first_pcr_at(const std::uint8_t* d, std::size_t n) {
  for (std::size_t at = 0; at + 188 <= n; at += 188) {
    const std::uint8_t* p = d + at;
    if (p[0] != 0x47 || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
    const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                               (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
    return PcrAt{base * 300 + ((std::uint64_t{p[10] & 1u} << 8) | p[11]), at / 188};
  }
  return std::nullopt;
}

// The first PCR (27 MHz) among the 188-byte packets of `n` bytes at `d`.
inline std::optional<std::uint64_t> first_pcr(const std::uint8_t* d, std::size_t n) {
  if (const auto found = first_pcr_at(d, n)) return found->pcr;
  return std::nullopt;
}

// Magnitudes of the deviations of the points (x, y) from the least-squares
// line through them, in the unit of y.
inline std::vector<double> line_deviations(const std::vector<std::pair<double, double>>& pts) {
  std::vector<double> out;
  if (pts.size() < 3) return out;
  double mx = 0, my = 0;
  for (const auto& [x, y] : pts) {
    mx += x;
    my += y;
  }
  mx /= static_cast<double>(pts.size());
  my /= static_cast<double>(pts.size());
  double sxy = 0, sxx = 0;
  for (const auto& [x, y] : pts) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  const double slope = sxx > 0 ? sxy / sxx : 1.0;
  for (const auto& [x, y] : pts) out.push_back(std::abs(y - (my + slope * (x - mx))));
  return out;
}

}  // namespace quorvel::test
