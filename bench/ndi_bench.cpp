// 1080p60 between two processes through the NDI runtime: the sender sends
// I420 pictures paced at 60 per second, the runtime carries them, the
// receiving process gets UYVY and the binding turns it back into I420.
// Prints frames per second, lost frames and CPU time per frame of each side.
//
//   ndi_bench [SECONDS]     (default 5)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ndi/ndi.hpp"

extern char** environ;
namespace ndi = quorvel::ndi;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kRate = 60;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int receive(const std::string& source) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  auto rx = rt->receiver(source, "bench");
  if (!rx) return 2;
  (void)rx->capture(0);  // attaches to the source
  std::printf("ready\n");
  std::fflush(stdout);
  std::uint64_t frames = 0;
  double cpu0 = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  Clock::duration max_gap{};
  for (;;) {
    auto got = rx->capture(2000);
    if (!got) return 3;
    if (std::holds_alternative<ndi::VideoFrame>(*got)) {
      if (frames == 0) {
        first = Clock::now();
        cpu0 = cpu_seconds();
      }
      const auto now = Clock::now();
      if (frames > 0) max_gap = std::max(max_gap, now - last);
      last = now;
      ++frames;
    } else if (auto* m = std::get_if<ndi::Metadata>(&*got); m != nullptr && m->text == "<end/>") {
      break;
    } else if (std::holds_alternative<ndi::Nothing>(*got)) {
      break;  // two seconds of silence
    }
  }
  const double cpu = cpu_seconds() - cpu0;
  const double span = std::chrono::duration<double>(last - first).count();
  auto counts = rx->counts();
  const std::int64_t lost = counts ? counts->dropped.video_frames : -1;
  std::printf("receiver: %llu frames, %.1f fps, %lld lost, %.3f ms CPU per frame, longest gap %.1f ms\n",
              static_cast<unsigned long long>(frames), span > 0 ? static_cast<double>(frames - 1) / span : 0.0,
              static_cast<long long>(lost), frames > 0 ? cpu * 1e3 / static_cast<double>(frames) : 0.0,
              std::chrono::duration<double, std::milli>(max_gap).count());
  return 0;
}

int bench(int seconds) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  const std::string name = "bench " + std::to_string(getpid());
  auto tx = rt->sender(name);
  if (!tx) {
    std::fprintf(stderr, "%s\n", tx.error().full().c_str());
    return 2;
  }
  int out[2];
  if (pipe(out) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string source = ndi::local_source_name(name);
  std::string self = "/proc/self/exe";
  char* args[] = {self.data(), const_cast<char*>("--receive"), const_cast<char*>(source.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, args, environ) != 0) return 2;
  close(out[1]);
  FILE* from_child = fdopen(out[0], "r");
  char line[256];
  if (std::fgets(line, sizeof line, from_child) == nullptr || std::strncmp(line, "ready", 5) != 0) return 2;

  std::vector<std::uint8_t> picture(kWidth * kHeight * 3 / 2, 128);
  const int total = seconds * kRate;
  const auto start = Clock::now();
  const double cpu0 = cpu_seconds();
  for (int n = 0; n < total; ++n) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / kRate));
    picture[static_cast<std::size_t>(n) % (kWidth * kHeight)] = static_cast<std::uint8_t>(n);
    if (!(*tx)->send_video_i420(kWidth, kHeight, kRate, 1, picture, false, 0)) return 3;
  }
  const double cpu = cpu_seconds() - cpu0;
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*tx)->send_metadata("<end/>", 0);
  std::printf("sender:   %d frames, %.1f fps, %.3f ms CPU per frame\n", total, total / span,
              cpu * 1e3 / total);
  while (std::fgets(line, sizeof line, from_child) != nullptr) std::fputs(line, stdout);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("NDI_RUNTIME_DIR_V6") == nullptr) setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 1);
  if (argc == 3 && std::string(argv[1]) == "--receive") return receive(argv[2]);
  return bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
