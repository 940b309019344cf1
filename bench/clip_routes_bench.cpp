// The dump clip routes on loopback: the download rate of a 1 GiB clip read
// from disk as it is sent (curl to /dev/null), with the growth of this
// process's peak resident size, and the time of one clip list of a folder
// of 2000 clips with their records. The server runs in this process on the
// port the system chose, access control off (this machine only).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/record.hpp"
#include "control/controller.hpp"
#include "support/http_client.hpp"
#include "support/test_util.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

std::uint64_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  test::TempDir dir;
  config::Config d;
  d.web.enabled = false;
  d.tcp.enabled = false;
  d.auth.enabled = false;
  auto controller = controller::Controller::make(d, dir / "quorvel.json");
  auto server = web::Server::start(controller, "127.0.0.1", 0, web::routes());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().full().c_str());
    return 1;
  }
  const std::uint16_t port = (*server)->port();
  const std::filesystem::path clips = dir.path() / "clips";
  std::filesystem::create_directories(clips);

  constexpr off_t kSize = off_t{1} << 30;
  const std::filesystem::path big = clips / "big.ts";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, kSize) != 0) return 1;
  ::close(fd);
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = peak_rss_kb();
    const auto t0 = Clock::now();
    const std::string got =
        test::run(fmt::format("curl -s -o /dev/null -w '%{{size_download}}' http://127.0.0.1:{}/api/clips/big.ts", port));
    const double s = seconds_since(t0);
    std::printf("download of a 1 GiB clip: %s bytes in %.2f s, %.0f MB/s; peak resident size +%llu kB\n", got.c_str(),
                s, static_cast<double>(kSize) / 1e6 / s, static_cast<unsigned long long>(peak_rss_kb() - before));
  }
  std::filesystem::remove(big);

  for (int i = 0; i < 2000; ++i) {
    clip::DumpRecord r;
    r.name = fmt::format("dump-ch1-20260101-{:06}-5s.ts", i);
    r.unix = 1.7e9 + i;
    r.status = clip::kWritten;
    r.bytes = 188 * 1000;
    const std::string text = record::to_text(r, json::Layout::pretty);
    test::write_file((clips / r.name).string(), std::vector<std::uint8_t>(188, 0x47));
    test::write_file((clips / clip::record_name(r.name)).string(), {text.begin(), text.end()});
  }
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    const auto reply = test::http(port, "GET", "/api/clips");
    std::printf("clip list of 2000 clips with records: %d, %zu bytes in %.1f ms\n", reply.status, reply.body.size(),
                seconds_since(t0) * 1e3);
  }
  (*server)->stop();
  return 0;
}
