/*
 * Checks who may be let in and who must make room, from the smallest rule up to the table that
 * applies them. Address texts are first sorted into loopback and the rest. The two ranks are then
 * run through `choose` on hand-built candidates, without a table. The table tests last combine
 * bounds, a rank and a callback: an admission that meets a bound is refused, or takes the place of
 * the entry the rank picks. No socket is opened, so the address strings there are mere keys, often
 * just "a" or "b".
 */
#include "io/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/netif.hpp"

namespace quorvel::admission {
namespace {

using namespace std::chrono_literals;

// ---- Addresses

TEST(ThisMachine, OnlyLoopbackIsThisMachine) {
  const struct {
    const char* ip;
    bool this_machine;
    // The one spelling an address is compared in: lower case, zeros compressed, zone dropped, and
    // an IPv4 address mapped into IPv6 unwrapped. Text that is no address has none.
    std::optional<std::string> form;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.255.0.1", true, "127.255.0.1"},
      {"127.3.4.5", true, "127.3.4.5"},
      {"::1", true, "::1"},
      {"::ffff:127.0.0.1", true, "127.0.0.1"},  // seen through a dual-stack socket
      {"::ffff:10.0.0.5", false, "10.0.0.5"},
      {"10.0.0.5", false, "10.0.0.5"},
      {"128.0.0.1", false, "128.0.0.1"},
      {"::2", false, "::2"},
      {"fe80::1%eth0", false, "fe80::1"},
      {"FD00:0::2", false, "fd00::2"},
      {"127.1", false, std::nullopt},  // no dotted quad
      {"localhost", false, std::nullopt},
      {"vm", false, std::nullopt},
      {"", false, std::nullopt},
      {"not an address", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(this_machine(c.ip), c.this_machine) << c.ip;
    // Both functions must agree on each row, so one flag serves for the two.
    EXPECT_EQ(is_loopback(c.ip), c.this_machine) << c.ip;
    EXPECT_EQ(address_form(c.ip), c.form) << c.ip;
  }
}

// The machine's own network addresses are its own, yet not this machine:
// who calls from one may be anyone who reaches it.
TEST(ThisMachine, TheMachinesOwnNonLoopbackAddressesAreNot) {
  // Counts the addresses really tested, so that a machine with loopback alone is reported as
  // skipped rather than passing with nothing checked.
  std::size_t checked = 0;
  for (const std::string& a : platform::local_addresses()) {
    if (is_loopback(a)) continue;
    EXPECT_TRUE(Machine::this_one().own_address(a)) << a;
    EXPECT_FALSE(this_machine(a)) << a;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "this machine has no address but loopback";
}

TEST(Machine, LooksAgainOnceTheLastLookIsOld) {
  // Interfaces come and go: looked up again once the last look is old.
  int round = 0;
  Machine changing(
      [&round] {
        ++round;
        return Machine::Facts{{round == 1 ? "192.0.2.2" : "192.0.2.3"}, {}};
      },
      0ms);
  EXPECT_TRUE(changing.own_address("192.0.2.2"));
  EXPECT_TRUE(changing.own_address("192.0.2.3"));
  EXPECT_FALSE(changing.own_address("192.0.2.2"));
  EXPECT_FALSE(changing.own_address("not an address"));
}

// The real machine knows its interfaces' addresses and its host name.
TEST(Machine, TheRealMachine) {
  const auto facts = Machine::look_up();
  for (const std::string& address : platform::local_addresses()) {
    // The looked-up addresses are held in their normal form, so the interface's text is brought to
    // it before the search; a zone suffix or another spelling would otherwise miss. The
    // dereference needs each local address to parse.
    EXPECT_NE(std::find(facts.addresses.begin(), facts.addresses.end(), *address_form(address)), facts.addresses.end())
        << address;
  }
  EXPECT_FALSE(facts.names.empty());
  EXPECT_TRUE(Machine::this_one().own_address("127.0.0.1"));
}

// ---- Ranks

// Candidates of a table of rows, numbered 0, 1, ... in admission order.
template <class Standing>
std::vector<Candidate<Standing>> candidates_of(const std::vector<std::pair<std::string, Standing>>& rows) {
  std::vector<Candidate<Standing>> out;
  // Each candidate points at the standing inside `rows`, so the rows must outlive the result: pass
  // a named vector, not a temporary.
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back({i, rows[i].first, &rows[i].second});
  return out;
}

TEST(Rank, TheWebGivesWayFurthestBehindThenTheLongestKeptAlive) {
  using Stage = Http::Stage;
  // One instant serves both to date the rows and to rank them, so an age of 10 s is exactly 10 s
  // and near cases such as 1 s against 2 s do not depend on the test's speed.
  const Clock::time_point now = Clock::now();
  // One row of a connection: its stage, seconds in it, bytes of the
  // request, a write under way.
  struct Row {
    Stage stage;
    double age_s;
    std::size_t received = 0;
    bool writing = false;
  };
  const struct {
    const char* what;
    std::vector<Row> rows;
    std::optional<Number> victim;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"a lone fresh one", {{Stage::fresh, 0.0}}, 0},
      {"the oldest fresh one", {{Stage::fresh, 1.0}, {Stage::fresh, 3.0}, {Stage::fresh, 2.0}}, 1},
      // 10 s at 1,024 B/s less 9,216 bytes is 1 s behind; 2 s with none is 2 s.
      {"bytes earn time", {{Stage::request, 10.0, 9 * 1024}, {Stage::fresh, 2.0}}, 1},
      {"a slow body over a newer fresh one", {{Stage::request, 10.0, 1024}, {Stage::fresh, 2.0}}, 0},
      {"kept ones only when nobody is behind", {{Stage::kept, 50.0}, {Stage::fresh, 0.0}}, 1},
      {"the longest kept alive", {{Stage::kept, 5.0}, {Stage::kept, 9.0}, {Stage::kept, 7.0}}, 1},
      {"a stalled write over a kept one", {{Stage::kept, 60.0}, {Stage::serving, 3.0, 0, true}}, 1},
      {"a write within the stall never", {{Stage::serving, 1.5, 0, true}}, std::nullopt},
      {"served as it should be never", {{Stage::serving, 60.0}, {Stage::serving, 9.0, 0, false}}, std::nullopt},
      {"the write waiting longer than the request is behind",
       {{Stage::request, 4.0}, {Stage::serving, 5.0, 0, true}},
       1},
      {"the request further behind than the write", {{Stage::request, 6.0}, {Stage::serving, 5.0, 0, true}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Http>> rows;
    for (const Row& r : c.rows) {
      // Fractional seconds do not convert implicitly to the clock's whole ticks, hence the cast.
      const auto since = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.age_s));
      rows.push_back({"127.0.0.2", Http{r.stage, since, r.received, r.writing}});
    }
    const auto candidates = candidates_of(rows);
    // The rank expects 1,024 bytes a second and lets a write stall for 2 s. Past that stall the
    // write's whole wait counts, not just the excess: 5 s of writing beats a request 4 s behind,
    // where 5 - 2 = 3 would lose.
    EXPECT_EQ(choose(FurthestBehind(now, 1024, 2s), std::span<const Candidate<Http>>(candidates)), c.victim) << c.what;
  }
}

// Only waiting connections are counted and only they can be chosen. In the third case "a" has
// three connections but one waiter, "b" two waiters, so b's first, row 1, goes. In the last case
// a's three signed-in ones count for nothing: both addresses have one waiter, and b's at row 3
// came before a's at row 4.
TEST(Rank, TcpGivesWayTheLongestWaiterOfTheBusiestAddress) {
  using Stage = Token::Stage;
  const auto w = Token{Stage::waiting};
  const auto in = Token{Stage::signed_in};
  const auto open = Token{Stage::open};
  const struct {
    const char* what;
    std::vector<std::pair<std::string, Token>> rows;
    std::optional<Number> victim;
  } cases[] = {
      {"nobody waits", {{"a", in}, {"a", open}}, std::nullopt},
      {"the one waiter", {{"a", in}, {"b", w}}, 1},
      {"the busiest address's first", {{"a", w}, {"b", w}, {"b", w}, {"a", in}, {"a", in}}, 1},
      {"ties to the address whose first came first", {{"b", w}, {"a", w}, {"a", w}, {"b", w}}, 0},
      {"signed-in ones of an address do not count", {{"a", in}, {"a", in}, {"a", in}, {"b", w}, {"a", w}}, 3},
  };
  for (const auto& c : cases) {
    const auto candidates = candidates_of(c.rows);
    EXPECT_EQ(choose(BusiestWaiting(), std::span<const Candidate<Token>>(candidates)), c.victim) << c.what;
  }
}

// ---- The table

struct Plain {};
using PlainTable = Table<Plain>;

TEST(Table, BoundsPerAddressAndInAllRefuseWhenNobodyGivesWay) {
  PlainTable table;
  const Bounds bounds{2, 3};
  // No rank is passed, so a full table can only refuse.
  const auto take = [&](const std::string& ip) { return table.admit(ip, 0, {}, bounds); };
  const auto a1 = take("a");
  const auto a2 = take("a");
  ASSERT_TRUE(a1.number && a2.number);
  EXPECT_LT(*a1.number, *a2.number);  // numbered in admission order
  // Two of three places are taken in all, so it is the address bound that refuses here.
  EXPECT_EQ(take("a").refused, Bound::per_address);
  const auto b1 = take("b");
  ASSERT_TRUE(b1.number);
  // "b" holds one of its two places; the total of three is what is full.
  EXPECT_EQ(take("b").refused, Bound::in_all);
  EXPECT_EQ(take("c").refused, Bound::in_all);
  const std::string a = "a";
  EXPECT_EQ(table.held(0, &a), 2u);
  EXPECT_EQ(table.held(0), 3u);
  // A place given back is taken again; giving it back twice changes nothing.
  table.give_back(*a1.number);
  table.give_back(*a1.number);
  // Three held less one: the second return of the same number must not free another place.
  EXPECT_EQ(table.held(0), 2u);
  EXPECT_TRUE(take("c").number);
  EXPECT_EQ(take("c").refused, Bound::in_all);
  // Kinds are counted apart.
  EXPECT_TRUE(table.admit("a", 1, {}, bounds).number);
  EXPECT_EQ(table.held(1), 1u);
  EXPECT_EQ(table.held(0), 3u);
}

// What gives way is told under the table's lock while still counted, then
// stays, counted no more, until its holder gives it back.
TEST(Table, TheOneThatGivesWayIsToldThenCountedNoMore) {
  using TcpTable = Table<Token>;
  TcpTable table;
  // Ten per address is out of reach here, so each eviction comes from the total of two.
  const Bounds bounds{10, 2};
  std::vector<std::string> told;
  const auto tell = [&](TcpTable::Entry& e) {
    // The callback must see the entry before it is marked gone.
    EXPECT_FALSE(e.gone);
    told.push_back(e.ip);
  };
  const auto first = table.admit("a", 0, {Token::Stage::waiting}, bounds, BusiestWaiting(), tell);
  const auto second = table.admit("b", 0, {Token::Stage::waiting}, bounds, BusiestWaiting(), tell);
  // The three addresses tie with one waiter each, so the earliest, "a", makes room.
  const auto third = table.admit("c", 0, {Token::Stage::waiting}, bounds, BusiestWaiting(), tell);
  ASSERT_TRUE(first.number && second.number && third.number);
  ASSERT_TRUE(third.gave_way);
  EXPECT_EQ(third.gave_way->ip, "a");
  EXPECT_EQ(told, std::vector<std::string>{"a"});
  // Three entries exist by now, but the one that gave way no longer counts.
  EXPECT_EQ(table.held(0), 2u);
  const auto gone = table.entry(*first.number);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->gone);
  // One gone is never chosen again, nor moved; its holder gives it back.
  const auto set = [](Token& t) { t.stage = Token::Stage::signed_in; };
  // A failed move with `Bound::none` tells the caller that the entry itself is gone, not that the
  // other kind is full.
  EXPECT_EQ(table.move(*first.number, 1, {}, set), std::pair(false, Bound::none));
  const auto fourth = table.admit("d", 0, {Token::Stage::waiting}, bounds, BusiestWaiting(), tell);
  ASSERT_TRUE(fourth.gave_way);
  EXPECT_EQ(fourth.gave_way->ip, "b");
  table.give_back(*first.number);
  EXPECT_FALSE(table.entry(*first.number));
  // Still "c" and "d": the entry left the count when it gave way, so its return must not subtract
  // it again.
  EXPECT_EQ(table.held(0), 2u);
}

TEST(Table, MovingToAnotherKindKeepsThatKindsBounds) {
  using TcpTable = Table<Token>;
  TcpTable table;
  const Bounds unproven{10, 10};
  const Bounds signed_in{1, 2};
  const auto set = [](Token& t) { t.stage = Token::Stage::signed_in; };
  std::vector<Number> n;
  // Positions in `n` follow this list: 0 and 1 belong to "a", 2 to "b", 3 to "c".
  for (const char* ip : {"a", "a", "b", "c"}) {
    n.push_back(*table.admit(ip, 0, {Token::Stage::waiting}, unproven, BusiestWaiting()).number);
  }
  EXPECT_EQ(table.move(n[0], 1, signed_in, set), std::pair(true, Bound::none));
  EXPECT_EQ(table.entry(n[0])->standing.stage, Token::Stage::signed_in);
  // The first "a" already fills that address's single signed-in place.
  EXPECT_EQ(table.move(n[1], 1, signed_in, set), std::pair(false, Bound::per_address));
  // A refused move leaves the standing untouched: the setter must not run before the bounds are
  // checked.
  EXPECT_EQ(table.entry(n[1])->standing.stage, Token::Stage::waiting);
  EXPECT_EQ(table.move(n[2], 1, signed_in, set), std::pair(true, Bound::none));
  // "c" has none signed in, but "a" and "b" make up the total of two.
  EXPECT_EQ(table.move(n[3], 1, signed_in, set), std::pair(false, Bound::in_all));
  EXPECT_EQ(table.held(1), 2u);
  EXPECT_EQ(table.held(0), 2u);
  table.give_back(n[0]);
  // The return of the first "a" leaves one signed in, so the move refused before now fits.
  EXPECT_EQ(table.move(n[3], 1, signed_in, set), std::pair(true, Bound::none));
}

TEST(Table, AtTheAddressBoundOnlyThatAddressGivesWay) {
  using WebTable = Table<Http>;
  WebTable table;
  const Bounds bounds{2, 10};
  // Built afresh for each admission, so that ages are measured at that moment.
  const auto rank = [] { return FurthestBehind(Clock::now(), 1024, 2s); };
  const auto old = Clock::now() - 30s;
  const auto b = table.admit("b", 0, {Http::Stage::fresh, old}, bounds, rank());  // the furthest behind of all
  const auto a1 = table.admit("a", 0, {Http::Stage::fresh, Clock::now() - 5s}, bounds, rank());
  const auto a2 = table.admit("a", 0, {Http::Stage::fresh, Clock::now()}, bounds, rank());
  // "a" is at its bound of two while the table holds three of ten. Only a's entries may make room:
  // the one about 5 s behind goes, though b's is some 30 s behind. Evicting "b" would not bring
  // "a" under its bound.
  const auto a3 = table.admit("a", 0, {}, bounds, rank());
  ASSERT_TRUE(b.number && a1.number && a2.number && a3.number);
  ASSERT_TRUE(a3.gave_way);
  EXPECT_EQ(a3.gave_way->ip, "a");
  EXPECT_TRUE(table.entry(*a1.number)->gone);
  EXPECT_FALSE(table.entry(*b.number)->gone);
}

// ---- What was shed

TEST(Shed, CountedByKindAndByAddressUpToTheCap) {
  PlainTable table;
  // A single entry fills the table, so each later admission is refused by the total.
  const Bounds one{1, 1};
  ASSERT_TRUE(table.admit("127.0.0.2", 0, {}, one).number);
  for (std::size_t i = 0; i < kShedAddresses + 10; ++i) {
    EXPECT_EQ(table.admit(fmt::format("10.0.{}.{}", i / 256, i % 256), 0, {}, one).refused,
              Bound::in_all);
  }
  // An address already listed keeps counting after the list is full; only new ones are left out.
  EXPECT_EQ(table.admit("10.0.0.0", 0, {}, one).refused, Bound::in_all);
  table.too_slow("10.0.0.0");
  const Shed shed = table.take_shed();
  // The loop's ten beyond the cap plus the repeated one: the totals include refusals whose address
  // was not listed.
  EXPECT_EQ(shed.refused, kShedAddresses + 11);
  EXPECT_EQ(shed.slow, 1u);
  EXPECT_EQ(shed.gave_way, 0u);
  EXPECT_EQ(shed.total(), kShedAddresses + 12);
  EXPECT_EQ(shed.by_address.size(), kShedAddresses);
  // Two refusals, in the loop and after it, and one too slow: the count by address mixes the
  // kinds.
  EXPECT_EQ(shed.by_address.at("10.0.0.0"), 3u);
  EXPECT_FALSE(shed.by_address.contains("10.0.1.9"));  // past the cap
  EXPECT_EQ(table.take_shed().total(), 0u);            // taken

  // Counting directly lets the test set the times: the second event, 5 s later, must not move the
  // start.
  Shed counted;
  const auto at = Clock::now();
  count_shed(counted, ShedKind::gave_way, "a", at);
  count_shed(counted, ShedKind::slow, "a", at + 5s);
  EXPECT_EQ(counted.began, at);  // the first of them
  EXPECT_EQ(counted.gave_way, 1u);
  EXPECT_EQ(counted.by_address.at("a"), 2u);
}

}  // namespace
}  // namespace quorvel::admission
