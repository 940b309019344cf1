// The SRT input of one decoder: payloads in as caller or listener,
// reconnecting for ever, handed with their arrival instant to the decoder's
// demux thread through a bounded queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.hpp"
#include "base/record_fwd.hpp"
#include "base/status.hpp"
#include "base/result.hpp"
#include "config/config_channel.hpp"

namespace quorvel::srt_in {

// One received SRT message (normally seven TS packets) with its arrival.
using Payload = std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>;

constexpr std::size_t kQueueCapacity = 4096;

// The receiver's status record, under "srt" in the decoder's statistics.
struct SrtRecvStats {
  bool connected = false;
  std::string peer;  // of the current or last connection
  double rtt_ms = 0.0;  // not measured: -1 once connected
  double recv_mbps = 0.0;  // 0 once the connection has ended
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t packets_retransmitted = 0;
  std::uint64_t bytes = 0;       // payload bytes on the current connection
  std::uint64_t reconnects = 0;  // failed attempts plus lost connections
  std::string last_error;        // emptied when a connection comes up

  bool operator==(const SrtRecvStats&) const = default;
};

const record::Table<SrtRecvStats>& record_table(const SrtRecvStats*);

using SharedStats = status::Cell<SrtRecvStats>;

// The receive loop: returns only when `stop` is seen.
void run(const config::SrtConfig& settings, const chan::Sender<Payload>& queue, SharedStats& stats,
         const std::atomic<bool>& stop);

class SrtReceiver {
 public:
  // Starts the thread "srt-rx"; fails only when the thread cannot start.
  static result::Result<std::unique_ptr<SrtReceiver>> start(config::SrtConfig settings,
                                                            chan::Sender<Payload> queue);

  SrtReceiver(const SrtReceiver&) = delete;
  SrtReceiver& operator=(const SrtReceiver&) = delete;
  ~SrtReceiver();

  std::shared_ptr<SharedStats> stats() const { return stats_; }

  // Raises the stop flag without waiting: the thread ends within one poll.
  void request_stop();
  // Sets the stop flag and joins the thread; later calls do nothing.
  void stop();

 private:
  SrtReceiver() = default;

  std::shared_ptr<SharedStats> stats_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace quorvel::srt_in
