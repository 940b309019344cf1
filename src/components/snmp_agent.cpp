/*
 * Answers SNMPv2c requests over UDP for as long as the settings enable it. `agent_loop` binds the
 * socket and hands it to `serve`, which receives and decodes each datagram, passes it to `handle`
 * and sends back whatever reply that returns. `handle` checks version and community, then either
 * applies a Set or builds a tree from the controller and lets `read` pick the bindings out of it.
 * Changed settings reach the agent by polling: a new address sends control back to `agent_loop`
 * for a fresh bind, while other changes take effect on the open socket.
 */
#include "components/snmp_agent.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "alarms/alarm_time.hpp"
#include "auth/auth_secret.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"
#include "components/snmp_set.hpp"
#include "components/snmp_tree.hpp"

namespace quorvel::snmp {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool has_prefix(const Oid& oid) {
  return oid.size() >= kPrefix.size() && std::equal(kPrefix.begin(), kPrefix.end(), oid.begin());
}

// The results of a read, with the size their varbind list will take
// against a limit.
class Results {
 public:
  explicit Results(std::size_t limit) : limit_(limit) {}
  // False once the list passes the limit.
  bool add(VarBind binding) {
    // The binding is counted and stored even when it passes the limit, so after a false the caller
    // either gives up the whole list or calls `drop_overflow`.
    bytes_ += encoded_size(binding);
    list_.push_back(std::move(binding));
    return bytes_ <= limit_;
  }
  // Takes back the binding that passed the limit, unless it is the first.
  void drop_overflow() {
    // A lone binding stays even over the limit, so a GetBulk answer is not cut down to nothing;
    // the size check at the end of `handle` still applies to it.
    if (bytes_ <= limit_ || list_.size() < 2) return;
    bytes_ -= encoded_size(list_.back());
    list_.pop_back();
  }
  std::vector<VarBind>& list() { return list_; }

 private:
  std::vector<VarBind> list_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
};

Message reply_to(const Message& request) {
  Message reply;
  reply.version = kVersion2c;
  reply.community = request.community;
  reply.request_id = request.request_id;
  reply.pdu = kResponse;
  return reply;
}

// The bytes a GetBulkRequest's bindings may take in its answer: the datagram
// less the answer's frame, whose three lengths (message, PDU, list) grow by
// up to two bytes each from an empty list.
std::size_t bulk_budget(const Message& request) {
  constexpr std::size_t kLengthGrowth = 3 * 2;
  const std::size_t frame = encode(reply_to(request)).size() + kLengthGrowth;
  // The sizes are unsigned, so a frame as large as the limit, from a very long community, must
  // give 0 here instead of wrapping round to a huge budget.
  return frame < kMaxBulkReplyBytes ? kMaxBulkReplyBytes - frame : 0;
}

// The bindings of a read; none when a Get or GetNext reply outgrew the
// limit. A GetBulk ends at the binding that would pass its budget.
std::optional<std::vector<VarBind>> read(const Tree& tree, const Message& request) {
  const auto& asked = request.varbinds;
  switch (request.pdu) {
    case kGetRequest: {
      Results out(kMaxReplyBytes);
      for (const auto& [name, ignored] : asked) {
        const auto it = tree.find(name);
        // A missing name does not fail the Get: its binding carries an exception value,
        // noSuchInstance under this agent's prefix and noSuchObject elsewhere, and the other names
        // are still answered.
        Value value = it != tree.end()   ? it->second
                      : has_prefix(name) ? Value(noSuchInstance{})
                                         : Value(noSuchObject{});
        if (!out.add({name, std::move(value)})) return std::nullopt;
      }
      return std::move(out.list());
    }
    case kGetNextRequest: {
      Results out(kMaxReplyBytes);
      for (const auto& b : asked) {
        if (!out.add(next_after(tree, b.first))) return std::nullopt;
      }
      return std::move(out.list());
    }
    case kGetBulkRequest: {
      Results out(bulk_budget(request));
      const auto full = [&] {
        out.drop_overflow();
        return std::move(out.list());
      };
      // GetBulk carries its non-repeaters and max-repetitions in the fields other PDUs use for
      // error status and index. With values 1 and 3 and three names asked, the first name gets one
      // successor and the other two get up to three rounds: at most 1 + 3 * 2 = 7 bindings.
      // Negative values count as 0.
      const std::size_t non_repeaters =
          std::min<std::size_t>(static_cast<std::size_t>(std::max(request.error_status, 0)), asked.size());
      const std::int32_t repetitions = std::clamp(request.error_index, 0, kMaxRepetitions);
      for (std::size_t i = 0; i < non_repeaters; ++i) {
        if (!out.add(next_after(tree, asked[i].first))) return full();
      }
      std::vector<Oid> current;
      for (std::size_t i = non_repeaters; i < asked.size(); ++i) current.push_back(asked[i].first);
      std::vector<bool> ended(current.size(), false);
      for (std::int32_t r = 0; r < repetitions && !current.empty(); ++r) {
        for (std::size_t i = 0; i < current.size(); ++i) {
          // A column that has run out repeats its last name with endOfMibView, which keeps every
          // full round at one binding per column, in the order asked.
          VarBind next = ended[i] ? VarBind{current[i], endOfMibView{}} : next_after(tree, current[i]);
          ended[i] = std::holds_alternative<endOfMibView>(next.second);
          // The name has to be copied before `next` is moved into the results; the following round
          // continues from it.
          current[i] = next.first;
          if (!out.add(std::move(next))) return full();
        }
        if (std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) break;
      }
      return std::move(out.list());
    }
    default:
      return std::vector<VarBind>{};
  }
}

// One bound socket's passes, until the settings ask for a rebind or the
// stop flag is raised.
void serve(controller::Controller& controller, config::SnmpConfig settings, const net::Socket& socket,
           const std::atomic<bool>& stop) {
  std::vector<char> buffer(kReceiveBytes);
  auto checked = Clock::now();
  while (!stop.load()) {
    if (Clock::now() - checked >= kSettingsEvery) {
      checked = Clock::now();
      const config::SnmpConfig fresh = controller.config().snmp;
      // Only these three need the socket rebound; a changed community is taken up just below
      // without dropping the port.
      if (!fresh.enabled || fresh.bind != settings.bind || fresh.port != settings.port) {
        spdlog::info("snmp: settings changed — agent restarting");
        return;
      }
      settings = fresh;
    }
    // The wait is bounded so that the stop flag and the settings are looked at even when no
    // datagram comes.
    auto got = net::receive_from(socket, buffer, kReceiveWait);
    if (!got) {
      spdlog::debug("snmp: recv: {}", got.error().full());
      continue;
    }
    if (got->timed_out) continue;
    const ByteView datagram(reinterpret_cast<const std::uint8_t*>(buffer.data()), got->bytes);
    auto request = decode(datagram);
    if (!request) {
      spdlog::debug("snmp: malformed datagram from {}: {}", got->from.text(), request.error().full());
      continue;
    }
    const auto reply = handle(controller, settings, *request, got->from);
    if (!reply) continue;
    const Bytes bytes = encode(*reply);
    (void)net::send_to(socket, text_of(bytes), got->from);
  }
}

}  // namespace

std::optional<Message> handle(controller::Controller& controller, const config::SnmpConfig& settings,
                              const Message& request, const net::Address& from) {
  if (request.version != kVersion2c) return std::nullopt;
  const std::string_view community = text_of(request.community);

  if (request.pdu == kSetRequest) {
    // A Set is checked against the write community alone, and leaving that empty turns SET off.
    if (settings.write_community.empty() || !auth::same_secret(community, settings.write_community)) {
      return std::nullopt;
    }
    Message reply = reply_to(request);
    reply.varbinds = request.varbinds;
    for (std::size_t i = 0; i < request.varbinds.size(); ++i) {
      const auto& [name, value] = request.varbinds[i];
      const ErrorStatus status = apply_set(controller, from, name, value);
      if (status != ErrorStatus::noError) {
        reply.error_status = static_cast<std::int32_t>(status);
        // The error index counts from 1: a failure at i = 1, the second binding, is reported as 2.
        reply.error_index = static_cast<std::int32_t>(i + 1);
        break;
      }
    }
    return reply;
  }

  if (request.pdu != kGetRequest && request.pdu != kGetNextRequest && request.pdu != kGetBulkRequest) {
    return std::nullopt;
  }
  // Checked before the tree is built, so a wrong community costs no walk of the controller and
  // gets no answer.
  if (!auth::same_secret(community, settings.community)) return std::nullopt;
  const Tree tree = build_tree(controller);
  Message reply = reply_to(request);
  if (auto bindings = read(tree, request)) {
    reply.varbinds = std::move(*bindings);
    // `read` counts the bindings alone, so a list just within the limit can still pass it once the
    // frame is added; the reply then becomes tooBig with an empty list.
    if (encode(reply).size() <= kMaxReplyBytes) return reply;
    reply.varbinds.clear();
  }
  reply.error_status = static_cast<std::int32_t>(ErrorStatus::tooBig);
  return reply;
}

void agent_loop(controller::Controller& controller, const std::atomic<bool>& stop) {
  std::optional<std::pair<std::string, std::uint16_t>> failed;  // the last binding that failed
  while (!stop.load()) {
    const config::SnmpConfig settings = controller.config().snmp;
    if (!settings.enabled) {
      stop::sleep_for(kSettingsEvery, stop);
      continue;
    }
    auto socket = net::bind_udp(fmt::format("{}:{}", settings.bind, settings.port));
    if (!socket) {
      const auto attempt = std::make_pair(settings.bind, settings.port);
      // The bind is tried again every kSettingsEvery, but the warning is logged once per address;
      // a different address or a success in between lets it be logged again.
      if (failed != attempt) {
        spdlog::warn(
            "snmp: cannot bind udp/{}:{}: {} — ports below 1024 need root / CAP_NET_BIND_SERVICE; 1161 is the usual "
            "choice",
            settings.bind, settings.port, socket.error().full());
        failed = attempt;
      }
      stop::sleep_for(kSettingsEvery, stop);
      continue;
    }
    failed.reset();
    spdlog::info("snmp: agent listening on udp/{}:{}, SET {}", settings.bind, settings.port,
                 settings.write_community.empty() ? "disabled" : "enabled");
    serve(controller, settings, *socket, stop);
  }
}

// The thread holds its own share of the controller but only a reference to `stop`, so the flag
// must outlive the thread.
result::Result<std::thread> start_agent(std::shared_ptr<controller::Controller> controller,
                                        const std::atomic<bool>& stop) {
  (void)alarms::uptime();  // the uptime the agent reports counts from start-up at the latest
  return thread::spawn("snmp-agent", [controller = std::move(controller), &stop] { agent_loop(*controller, stop); });
}

}  // namespace quorvel::snmp
