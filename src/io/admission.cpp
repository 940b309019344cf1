/*
 * Brings address texts into one comparable form, tells whether an address or name is this
 * machine's, counts shed connections and picks which connection gives way at a full table. Machine
 * keeps the result of its last look; own_address and own_name search it under the mutex, and facts
 * renews it when it is too old. The two ranks remember only what consider has fed them, so chosen
 * is asked after the last candidate.
 */
#include "io/admission.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "platform/hostname.hpp"
#include "platform/netif.hpp"

namespace quorvel::admission {

std::optional<std::string> address_form(std::string_view text) {
  std::string address(text.substr(0, text.find('%')));
  std::array<char, INET6_ADDRSTRLEN> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::optional<std::string>(out.data()) : std::nullopt;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return ::inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::optional<std::string>(out.data()) : std::nullopt;
  }
  return ::inet_ntop(AF_INET6, &v6, out.data(), out.size()) ? std::optional<std::string>(out.data()) : std::nullopt;
}

bool is_loopback(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address seen through a dual-stack socket.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool this_machine(std::string_view ip) { return is_loopback(ip); }

Machine::Machine(Look look, std::chrono::milliseconds refresh) : look_(std::move(look)), refresh_(refresh) {}

Machine& Machine::this_one() {
  static Machine machine(look_up);
  return machine;
}

Machine::Facts Machine::look_up() {
  Facts facts;
  // Addresses come first, because the host-file loop below tests its entries against this list.
  for (std::string& a : platform::local_addresses()) {
    if (auto form = address_form(a)) facts.addresses.push_back(std::move(*form));
  }
  const auto add_name = [&facts](std::string_view name) {
    std::string lowered = text::ascii_lower(text::trim(name));
    // One closing dot goes, so "box." and "box" are one name; a lone dot ends up empty and is not
    // kept.
    if (lowered.ends_with('.')) lowered.pop_back();
    if (!lowered.empty()) facts.names.push_back(std::move(lowered));
  };
  if (const auto& kernel = platform::HostSources::process().system) {
    if (auto name = kernel()) add_name(*name);
  }
  add_name(platform::host_name(""));
  for (const platform::HostEntry& entry : platform::host_file_entries()) {
    const auto form = address_form(entry.address);
    if (!form) continue;
    const bool ours =
        is_loopback(*form) || std::find(facts.addresses.begin(), facts.addresses.end(), *form) != facts.addresses.end();
    if (!ours) continue;
    for (const std::string& name : entry.names) add_name(name);
  }
  return facts;
}

const Machine::Facts& Machine::facts() {
  const auto now = std::chrono::steady_clock::now();
  // looked_ is set only after the look returns, so a look that throws is tried again at the next
  // call. Other callers wait meanwhile, as mutex_ is held.
  if (!looked_ || now - *looked_ >= refresh_) {
    facts_ = look_();
    looked_ = now;
  }
  return facts_;
}

bool Machine::own_address(std::string_view ip) {
  const auto form = address_form(ip);
  if (!form) return false;
  std::lock_guard lock(mutex_);
  const Facts& f = facts();
  return std::find(f.addresses.begin(), f.addresses.end(), *form) != f.addresses.end();
}

// The comparison is exact, so `host` must come in lower case and without a closing dot, as
// add_name stores names.
bool Machine::own_name(std::string_view host) {
  std::lock_guard lock(mutex_);
  const Facts& f = facts();
  return std::find(f.names.begin(), f.names.end(), host) != f.names.end();
}

void count_shed(Shed& shed, ShedKind kind, const std::string& ip, Clock::time_point now) {
  // Must precede the count below, after which total() is no longer zero.
  if (shed.total() == 0) shed.began = now;
  ++(kind == ShedKind::slow ? shed.slow : kind == ShedKind::gave_way ? shed.gave_way : shed.refused);
  // Once the map is full, a new address counts in the totals only, so by_address may add up to
  // less than total().
  if (auto it = shed.by_address.find(ip); it != shed.by_address.end()) {
    ++it->second;
  } else if (shed.by_address.size() < kShedAddresses) {
    shed.by_address.emplace(ip, 1);
  }
}

// A min_rate of 0 becomes 1, since consider divides by it.
FurthestBehind::FurthestBehind(Clock::time_point now, std::size_t min_rate, Clock::duration write_stall)
    : now_(now),
      rate_(static_cast<double>(std::max<std::size_t>(min_rate, 1))),
      stall_s_(std::chrono::duration<double>(write_stall).count()) {}

void FurthestBehind::consider(const Candidate<Http>& c) {
  using Stage = Http::Stage;
  const Http& s = *c.standing;
  if (s.stage == Stage::fresh || s.stage == Stage::request) {
    // At 1000 bytes a second, 10 s and 4000 bytes give a lag of 10 - 4 = 6 s. The first request is
    // taken whatever its lag, even a negative one.
    const double lag = std::chrono::duration<double>(now_ - s.since).count() - static_cast<double>(s.received) / rate_;
    if (!behind_ || lag > most_behind_) {
      behind_ = c.number;
      most_behind_ = lag;
    }
  } else if (s.stage == Stage::serving && s.writing) {
    const double waited = std::chrono::duration<double>(now_ - s.since).count();
    // Both figures are seconds, so a stalled write competes directly with a late request; on a tie
    // the one fed earlier stays.
    if (waited > stall_s_ && (!behind_ || waited > most_behind_)) {
      behind_ = c.number;
      most_behind_ = waited;
    }
  } else if (s.stage == Stage::kept && (!kept_ || s.since < kept_since_)) {
    kept_ = c.number;
    kept_since_ = s.since;
  }
}

void BusiestWaiting::consider(const Candidate<Token>& c) {
  if (c.standing->stage != Token::Stage::waiting) return;
  // Only an address's first waiter sets the number. The key is a view of the candidate's ip, which
  // must outlive this rank.
  auto [it, fresh] = waiting_.try_emplace(c.ip, 0, c.number);
  ++it->second.first;
}

std::optional<Number> BusiestWaiting::chosen() const {
  // The order is reversed so that the minimum has the highest count, then the lowest number:
  // counts 2, 2 and 1 with first waiters 5, 3 and 1 choose 3.
  const auto busiest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
    return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
  });
  if (busiest == waiting_.end()) return std::nullopt;
  return busiest->second.second;
}

}  // namespace quorvel::admission
