// Helpers shared by the tests and benchmarks: a private folder, running a
// peer program, whole-file reads and writes, polling and loopback ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

// A private folder for files, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string operator/(const std::string& name) const { return file(name); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command line of the test's own making (fixed words and our own
// temporary paths), ended after two minutes at most; gives its standard
// output and, through `exit_code`, its exit status (-1 when it did not exit).
inline std::string run(const std::string& command, int* exit_code = nullptr) {
  std::string out;
  FILE* pipe = ::popen(("timeout 120 " + command).c_str(), "r");
  if (pipe == nullptr) {
    if (exit_code != nullptr) *exit_code = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A peer program started by a test, in a process group of its own so that a
// kill also reaches what it runs (a program under `timeout`, say), or in a
// session of its own, as a program started elsewhere on the box runs (the
// kernel shares CPU time between sessions before it shares it between a
// session's processes). Its standard output goes to `out_path` and its
// standard error to `err_path` (else nowhere); it is killed with the object
// at the latest, and with the test process should that die first.
class Child {
 public:
  enum class Place { group, session };

  explicit Child(std::vector<std::string> args, const std::string& out_path = "", const std::string& err_path = "",
                 Place place = Place::group) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (place == Place::session) {
        ::setsid();
      } else {
        ::setpgid(0, 0);
      }
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);  // the test ended before the line above
      const int null = ::open("/dev/null", O_RDWR);
      const int out = out_path.empty() ? null : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = err_path.empty() ? null : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // Both sides set the group: a kill right away finds it. (A session's
    // leader sets its own; a group made here first would refuse it one.)
    if (pid_ > 0 && place == Place::group) ::setpgid(pid_, pid_);
  }
  ~Child() { kill(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends `signal` to the program's group and waits for the program to end.
  void kill(int signal) {
    if (pid_ <= 0) return;
    this->signal(signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Sends `signal` to the program's group without waiting (to the program
  // alone while its new session has yet to make the group).
  void signal(int signal) {
    if (pid_ > 0 && ::kill(-pid_, signal) != 0) ::kill(pid_, signal);
  }

  // The program's process id (also its group's); -1 once it has ended.
  pid_t pid() const { return pid_; }

  // Waits at most `limit` for the program to end by itself: its exit status,
  // or -1 when it was killed by a signal or is still running.
  int wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Polls `condition` until it holds or `limit` has passed; its last answer.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A port of `type` (SOCK_DGRAM, SOCK_STREAM) the OS has just handed out on
// loopback; free again when this returns, unless someone else takes it.
inline std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }
// Also for a peer program that must be told its port before it listens.
inline std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

// The machine's load averages over 1, 5 and 15 minutes ("?" when unread).
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "?";
  return one + " " + five + " " + fifteen;
}

// Entries of a folder such as "/proc/self/task" (threads) or "/proc/self/fd".
inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The number of descriptors this process holds open.
inline std::size_t open_fds() { return count_entries("/proc/self/fd"); }

// Something accepts TCP connections on 127.0.0.1:`port`.
inline bool tcp_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// A UDP socket is bound to `port` on this host (read from /proc, so the
// check itself never takes the port).
inline bool udp_port_bound(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local;
      words >> slot >> local;
      if (local.ends_with(hex)) return true;
    }
  }
  return false;
}

// A name no other test process uses, for NDI sources and outputs (which
// are host-wide): "{prefix} {tag} {pid}.{n}".
inline std::string unique_name(const std::string& prefix, const std::string& tag) {
  static int n = 0;
  return prefix + " " + tag + " " + std::to_string(getpid()) + "." + std::to_string(n++);
}

}  // namespace quorvel::test
