// A small, independent reader of transport streams for the tests: checks
// continuity counters and collects PCRs and table positions, the way a
// TR 101 290 probe looks at a stream.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quorvel::test {

// Walks a stream packet by packet, with push_all cutting a buffer into 188-byte packets and push
// updating the tallies. Positions are packet indexes that also count damaged and null packets, so
// PCRs and tables can be compared by distance. Continuity state is kept per PID across calls, so
// packets must arrive in stream order.
struct Pcr {
  std::size_t packet;  // index of the packet in the stream
  std::uint64_t value;  // 27 MHz
  bool discontinuity;
};

struct TsCheck {
  // Not learned from the PAT: set it before the first push if the stream uses another PID.
  std::uint16_t pmt_pid = 0x1000;
  std::size_t packets = 0;
  std::size_t nulls = 0;
  std::size_t sync_errors = 0;
  std::size_t cc_errors = 0;
  std::vector<Pcr> pcrs;
  std::vector<std::size_t> pat_at, pmt_at, sdt_at;  // packet indexes
  std::map<std::uint16_t, std::size_t> per_pid;

  void push(const std::uint8_t* p) {
    const std::size_t index = packets++;
    if (p[0] != 0x47) {
      ++sync_errors;
      return;
    }
    const std::uint16_t pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    ++per_pid[pid];
    if (pid == 0x1FFF) {
      ++nulls;
      return;
    }
    const bool unit_start = (p[1] & 0x40) != 0;
    const int afc = (p[3] >> 4) & 3;
    const int cc = p[3] & 0x0F;
    bool discontinuity = false;
    // A zero-length adaptation field has no flags byte to read.
    if ((afc & 2) != 0 && p[4] > 0) {
      discontinuity = (p[5] & 0x80) != 0;
      // Seven bytes hold the flags and the six-byte PCR.
      if ((p[5] & 0x10) != 0 && p[4] >= 7) {
        const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                   (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) |
                                   (p[10] >> 7);
        // Base 2 with extension 5 gives 2 * 300 + 5 = 605.
        const std::uint64_t ext = (std::uint64_t{p[10] & 1u} << 8) | p[11];
        pcrs.push_back({index, base * 300 + ext, discontinuity});
      }
    }
    const auto last = last_cc_.find(pid);
    if (last != last_cc_.end() && !discontinuity) {
      // Only packets with payload advance the counter, wrapping from 15 to 0.
      const int expected = (afc & 1) != 0 ? (last->second + 1) & 0x0F : last->second;
      if (cc != expected) ++cc_errors;
    }
    // Stored even after a mismatch, so one gap counts once.
    last_cc_[pid] = cc;
    if (unit_start && (afc & 1) != 0) {
      if (pid == 0x0000) pat_at.push_back(index);
      if (pid == pmt_pid) pmt_at.push_back(index);
      if (pid == 0x0011) sdt_at.push_back(index);
    }
  }

  void push_all(const std::uint8_t* data, std::size_t length) {
    // A trailing partial packet is dropped, not kept for the next call.
    for (std::size_t off = 0; off + 188 <= length; off += 188) push(data + off);
  }

 private:
  std::map<std::uint16_t, int> last_cc_;
};

}  // namespace quorvel::test
