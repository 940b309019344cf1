// 1080p pictures between two processes through the NDI runtime: the sender
// sends them paced at RATE a second, the runtime carries them in the format
// they were sent, and the receiving process's binding makes tight I420 of
// them (a copy for I420, a conversion for UYVY). Prints frames per second,
// lost frames and CPU time per frame of each side.
//
//   ndi_bench [SECONDS [RATE [i420|uyvy]]]     (default 5 60 i420)
//
// "i420" sends through the binding's sender, as the system does; "uyvy"
// sends UYVY pictures through the runtime's own entry point.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ndi/ndi.hpp"

// One executable plays both sides: the sender starts itself again with --receive and reads the
// child's output through a pipe. The child prints "ready" once it has tried to attach, and only
// then do paced pictures start. An "<end/>" metadata frame closes the series, after which the
// child prints its figures, the parent copies them to its own output, and the child's exit status
// becomes the result.
extern char** environ;
namespace ndi = quorvel::ndi;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// What is sent: the rate and the picture format.
struct Series {
  int rate = 60;
  bool uyvy = false;
};

// CPU time of the whole process, so work done on the runtime's own threads is counted too.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Returns 2 when setup fails, 3 when a capture fails, and 0 once the stream ends, even if no
// picture came.
int receive(const std::string& source) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  auto rx = rt->receiver(source, "bench");
  if (!rx) return 2;
  // Pictures come back to the pool once taken, as an encoder's capture does.
  auto pictures = std::make_shared<quorvel::pool::Buffers>(4);
  rx->use_buffers(pictures);
  (void)rx->capture(0);  // attaches to the source
  std::printf("ready\n");
  // Standard output is a pipe here and so fully buffered; without the flush the parent would wait
  // in fgets while this side waits for pictures.
  std::fflush(stdout);
  std::uint64_t frames = 0;
  double cpu0 = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  Clock::duration max_gap{};
  for (;;) {
    auto got = rx->capture(2000);
    if (!got) return 3;
    if (auto* picture = std::get_if<ndi::VideoFrame>(&*got)) {
      // The buffer is moved back to the pool, so nothing after this may read the picture's data.
      pictures->give(std::move(picture->data));
      // Time and CPU are counted from the first picture, which leaves out loading and connecting.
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
  // Ends at the last picture, not at the end marker or timeout. N pictures span N - 1 intervals:
  // 300 pictures over 4.983 s are 299 / 4.983, or 60 fps.
  const double span = std::chrono::duration<double>(last - first).count();
  auto counts = rx->counts();
  // A printed loss of -1 means the counts could not be read.
  const std::int64_t lost = counts ? counts->dropped.video_frames : -1;
  std::printf("receiver: %llu frames, %.1f fps, %lld lost, %.3f ms CPU per frame, longest gap %.1f ms\n",
              static_cast<unsigned long long>(frames), span > 0 ? static_cast<double>(frames - 1) / span : 0.0,
              static_cast<long long>(lost), frames > 0 ? cpu * 1e3 / static_cast<double>(frames) : 0.0,
              std::chrono::duration<double, std::milli>(max_gap).count());
  return 0;
}

// The runtime's own sender, for pictures the binding never sends.
struct RawSender {
  ndi::FnSendSendVideoV2 video = nullptr;
  ndi::FnSendSendMetadata metadata = nullptr;
  ndi::FnSendDestroy destroy = nullptr;
  void* instance = nullptr;

  // Made in the runtime the binding has loaded.
  bool open(const std::string& name) {
    // RTLD_NOLOAD only finds a library that is already loaded, so Ndi::load must have succeeded
    // first; otherwise this returns null and open fails.
    void* lib = dlopen(QUORVEL_NDI_RUNTIME_DIR "/libndi.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return false;
    auto* create = reinterpret_cast<ndi::FnSendCreate>(dlsym(lib, "NDIlib_send_create"));
    video = reinterpret_cast<ndi::FnSendSendVideoV2>(dlsym(lib, "NDIlib_send_send_video_v2"));
    metadata = reinterpret_cast<ndi::FnSendSendMetadata>(dlsym(lib, "NDIlib_send_send_metadata"));
    destroy = reinterpret_cast<ndi::FnSendDestroy>(dlsym(lib, "NDIlib_send_destroy"));
    dlclose(lib);  // the binding keeps it loaded
    if (create == nullptr || video == nullptr || metadata == nullptr || destroy == nullptr) return false;
    ndi::SendCreate settings;
    settings.ndi_name = name.c_str();
    instance = create(&settings);
    return instance != nullptr;
  }
  ~RawSender() {
    if (instance != nullptr) destroy(instance);
  }
};

// Returns 2 when setup fails, 3 when a send fails, 4 when the child did not exit normally, and
// otherwise the child's own status.
int bench(int seconds, const Series& series) {
  auto rt = ndi::Ndi::load();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().full().c_str());
    return 2;
  }
  const std::string name = "bench " + std::to_string(getpid());
  std::shared_ptr<ndi::NdiSender> tx;
  // Declared after rt so that it is destroyed first, while the binding still holds the library its
  // destructor calls into.
  RawSender raw;
  if (series.uyvy) {
    if (!raw.open(name)) {
      std::fprintf(stderr, "no UYVY sender from the runtime\n");
      return 2;
    }
  } else {
    auto made = rt->sender(name);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().full().c_str());
      return 2;
    }
    tx = std::move(*made);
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
  // The parent must drop its copy of the write end, or the final read loop would never see end of
  // file after the child exits.
  close(out[1]);
  FILE* from_child = fdopen(out[0], "r");
  char line[256];
  // Blocks until the child is ready. If the child dies early, fgets returns null and the run ends
  // here.
  if (std::fgets(line, sizeof line, from_child) == nullptr || std::strncmp(line, "ready", 5) != 0) return 2;

  // I420 takes 1.5 bytes a pixel (3,110,400 in all) and UYVY takes 2 (4,147,200).
  std::vector<std::uint8_t> picture(series.uyvy ? kWidth * kHeight * 2 : kWidth * kHeight * 3 / 2, 128);
  ndi::VideoFrameV2 uyvy;
  uyvy.xres = kWidth;
  uyvy.yres = kHeight;
  uyvy.fourcc = ndi::kFourccUyvy;
  uyvy.frame_rate_n = series.rate;
  uyvy.frame_rate_d = 1;
  uyvy.data = picture.data();
  uyvy.line_stride_in_bytes = kWidth * 2;
  const int total = seconds * series.rate;
  const auto start = Clock::now();
  const double cpu0 = cpu_seconds();
  for (int n = 0; n < total; ++n) {
    // Each deadline is computed from the start, so a late wake-up does not shift later pictures.
    // At 60 a second, picture 90 is due at 1,500,000 microseconds.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * n / series.rate));
    // Changes one byte per picture so that consecutive pictures differ; the modulo keeps the index
    // inside the buffer for both formats.
    picture[static_cast<std::size_t>(n) % (kWidth * kHeight)] = static_cast<std::uint8_t>(n);
    if (series.uyvy) {
      raw.video(raw.instance, &uyvy);
    } else if (!tx->send_video_i420(kWidth, kHeight, series.rate, 1, picture, false, 0)) {
      return 3;
    }
  }
  const double cpu = cpu_seconds() - cpu0;
  const double span = std::chrono::duration<double>(Clock::now() - start).count();
  if (series.uyvy) {
    char end[] = "<end/>";
    ndi::MetadataFrame marker;
    // sizeof counts the terminating null, so the length is 7 for six characters.
    marker.length = sizeof end;
    marker.p_data = end;
    raw.metadata(raw.instance, &marker);
  } else {
    (void)tx->send_metadata("<end/>", 0);
  }
  std::printf("sender:   %d frames %s at %d, %.1f fps, %.3f ms CPU per frame\n", total,
              series.uyvy ? "UYVY" : "I420", series.rate, total / span, cpu * 1e3 / total);
  while (std::fgets(line, sizeof line, from_child) != nullptr) std::fputs(line, stdout);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

}  // namespace

int main(int argc, char** argv) {
  // Done before either role loads the runtime; the child also inherits the value through environ.
  if (std::getenv("NDI_RUNTIME_DIR_V6") == nullptr) setenv("NDI_RUNTIME_DIR_V6", QUORVEL_NDI_RUNTIME_DIR, 1);
  if (argc == 3 && std::string(argv[1]) == "--receive") return receive(argv[2]);
  Series series;
  // Text that is not a number parses as 0 and becomes 1, so the pacing never divides by zero.
  if (argc > 2) series.rate = std::clamp(std::atoi(argv[2]), 1, 240);
  if (argc > 3) {
    const std::string format = argv[3];
    if (format != "i420" && format != "uyvy") {
      std::fprintf(stderr, "usage: ndi_bench [SECONDS [RATE [i420|uyvy]]]\n");
      return 2;
    }
    series.uyvy = format == "uyvy";
  }
  return bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5, series);
}
