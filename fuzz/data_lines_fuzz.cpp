// libFuzzer target over the line framer of the data receivers, which cuts
// a TCP client's bytes into messages. The first two bytes of the input set
// the size of the reads the rest arrives in (1 to 8192, as a socket's reads
// would). The framer must give exactly the messages of a plain reading of
// the rules, read by read, and never hold a pending line of kMaxLine bytes.
//
// Built and run by scripts/fuzz (target "data_lines").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "io/data.hpp"

using namespace quorvel;

namespace {

// The rules as written: after each read, every line up to a line feed is a
// message (the line feed and one carriage return before it removed); a
// pending rest of kMaxLine bytes or more is then a message of its own.
struct Plain {
  std::string pending;
  std::vector<std::string> push(std::string_view bytes) {
    std::vector<std::string> out;
    pending.append(bytes);
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(std::move(line));
      pending.erase(0, lf + 1);
    }
    if (pending.size() >= data::kMaxLine) {
      out.push_back(std::move(pending));
      pending.clear();
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t read_size = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) % data::kReadBytes;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  data::LineFramer framer;
  Plain plain;
  while (!rest.empty()) {
    const std::string_view read = rest.substr(0, std::min(read_size, rest.size()));
    rest.remove_prefix(read.size());
    if (framer.push(read) != plain.push(read)) std::abort();
    if (framer.pending() != plain.pending || framer.pending().size() >= data::kMaxLine) std::abort();
  }
  return 0;
}
