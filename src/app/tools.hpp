// The one-shot tools that run instead of the application and end the
// process: the NDI source list, the self-test of the codec, GPU and NDI
// paths, a probe of one source, the delay proof and the NDI test sender.
// Reports go to standard error, the source list to standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "delay/prove.hpp"
#include "media/codec.hpp"
#include "media/gpu.hpp"
#include "ndi/ndi.hpp"

namespace quorvel::tools {

enum class Tool { List, Selftest, Probe, ProveDelay, TestSend };

// The tool the command line asks for, in the precedence "--list", "--selftest", "--probe", "--prove-delay", "--testsend".
std::optional<Tool> pick(const std::vector<std::string>& args);

// Runs it after start-up has raised the priority, written the NDI network configuration and printed the set-up text. args is the whole command line (program path first). Returns the exit code, or an error that main prints after "Error: " with exit 1.
result::Result<int> run(Tool tool, const std::vector<std::string>& args, const config::Config& config);

// ---- The tools one by one, with their streams (and the test sender's stop
// flag) given, so that tests can drive them ----

// "--list": the visible source names on `out`, one per line.
result::Status list_sources(const config::Config& config, std::ostream& out);

// The libraries the self-test loads, replaceable by tests.
struct SelftestLibraries {
  codec::Drivers drivers;
  std::string nvml = gpu::kNvmlLibrary;
  std::string nvenc_probe = nv::enc::kLibrary;
  std::vector<std::string> x265 = hevc_x265::library_names();
  std::vector<std::string> de265 = hevc_de265::library_names();
};

// "--selftest": its step lines on `err`. Fails only when a software codec
// or the multiplexer cannot run.
result::Status selftest(const config::Config& config, std::ostream& err, const SelftestLibraries& libraries = {});

// What a probe has seen so far, fed one capture at a time.
class ProbeTally {
 public:
  // One capture's outcome at the UTC time `now_utc` (100 ns units);
  // `note` is the receiver's rejection note, taken when nothing came.
  void take(const ndi::Captured& got, std::optional<std::string>& note, std::int64_t now_utc, std::ostream& err);
  // The four closing lines.
  std::vector<std::string> summary() const;

 private:
  std::uint64_t video_ = 0, audio_ = 0, idle_ = 0, errors_ = 0, documents_ = 0, cues_ = 0;
  std::optional<std::string> first_video_, first_audio_, first_cue_;
  prove::TcTrack timecodes_;
  prove::CounterTrack counters_;
};

// "--probe [SOURCE]": `seconds` of capture from one source, reported on `err`.
inline constexpr double kProbeSeconds = 5.0;
result::Status probe(const config::Config& config, const std::vector<std::string>& args, std::ostream& err,
                     double seconds = kProbeSeconds);

// The measuring time of "--prove-delay": the argument after OUT read as a
// decimal number, 15 when absent or not a number, limited to 2..3600.
double prove_seconds(const std::vector<std::string>& args);

// "--prove-delay IN OUT [SECONDS]": 0 for PASS, 1 for FAIL.
result::Result<int> prove_delay(const std::vector<std::string>& args, std::ostream& err);

// "--testsend NAME PATTERN" until `stop` is set.
result::Status testsend(const std::vector<std::string>& args, const std::atomic<bool>& stop, std::ostream& err);

}  // namespace quorvel::tools
