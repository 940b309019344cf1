/*
 * Checks how the audit route's query becomes a query on the log, how entries are wrapped for the
 * reply, and what GET /api/audit answers. The HTTP tests write 2100 entries and keep them in
 * written_. page() fetches and decodes a reply, leaving the whole document in last_, while ours()
 * applies the same filter to written_; expected pages are thus computed, not spelt out. Both sides
 * must run newest first, or cutting at a limit would keep different entries.
 */
#include "web/audit_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::web {
namespace {

TEST(AuditQuery, DefaultsAndEmptyTexts) {
  const audit::Query none = audit_query({});
  EXPECT_EQ(none.limit, 50u);
  EXPECT_FALSE(none.before || none.action || none.principal || none.channel);

  // An empty text, as from `?action=`, means no filter, not a search for entries with an empty
  // action.
  AuditQ blank;
  blank.action = "";
  blank.principal = "";
  const audit::Query empty = audit_query(blank);
  EXPECT_FALSE(empty.action || empty.principal);

  // The values go in by position: limit, before, action, principal, channel. Channel 0 must come
  // through as a real filter and not be taken for a missing one.
  const audit::Query all = audit_query(AuditQ{0, 12, "delay.", "admin", 0});
  EXPECT_EQ(all.limit, 0u);  // the log reads 0 as 1
  EXPECT_EQ(all.before, 12u);
  EXPECT_EQ(all.action, "delay.");
  EXPECT_EQ(all.principal, "admin");
  EXPECT_EQ(all.channel, 0u);
}

TEST(AuditDocument, Keys) {
  audit::Entry e;
  e.id = 7;
  e.action = "clip.delete";
  const json::Value doc = audit_document({e}, 3, "/var/audit");
  // The tail figure is passed in and need not match the number of entries. Comparing dumps pins
  // the complete set of keys.
  EXPECT_EQ(doc.dump(), json::Value({{"dir", "/var/audit"}, {"entries", audit::to_value({e})}, {"tail", 3}}).dump());
  EXPECT_EQ(doc["entries"][0]["action"], "clip.delete");
}

// ---- Over HTTP ----

// A log of 2100 entries: more than the tail holds, so the oldest hundred
// are only in the month file. Actions, principals and channels vary.
class AuditRoute : public test::WebTest {
 protected:
  void SetUp() override {
    serve(document(false));
    // delayed.x shares "delay" but not "delay.", and administrator starts with admin; both are
    // there to catch a filter that matches too loosely.
    const char* actions[] = {"delay.dump", "delay.build", "config.save", "clip.delete", "delayed.x"};
    const char* principals[] = {"admin", "bob", "administrator"};
    // 3, 4 and 5 share no factor, so every mix of principal, channel and action comes up once in
    // 60 entries, 35 times in all. Entry 22, for example, is bob, channel 2, config.save.
    for (int i = 0; i < 2100; ++i) {
      written_.push_back(controller_->audit().write_ch(audit::Actor::web(principals[i % 3]), i % 4,
                                                       actions[i % 5], fmt::format("#{}", i)));
    }
    std::reverse(written_.begin(), written_.end());  // newest first, as the route answers
  }

  // The route's entries, or nothing when it does not answer 200.
  std::vector<audit::Entry> page(const std::string& query) {
    const auto reply = call("GET", "/api/audit" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    std::vector<audit::Entry> out;
    auto v = json::parse(reply.body);
    if (!v) return out;
    last_ = *v;
    for (const auto& e : (*v)["entries"]) out.push_back(*record::from_value<audit::Entry>(e));
    return out;
  }

  // Walks written_ from the newest entry and stops adding at at_most, which mirrors the limit of
  // the route.
  template <class Keep>
  std::vector<audit::Entry> ours(Keep keep, std::size_t at_most = SIZE_MAX) const {
    std::vector<audit::Entry> out;
    for (const auto& e : written_) {
      if (out.size() < at_most && keep(e)) out.push_back(e);
    }
    return out;
  }

  std::vector<audit::Entry> written_;  // newest first
  json::Value last_;
};

TEST_F(AuditRoute, PagesLimitsAndTheReplysKeys) {
  EXPECT_EQ(page(""), ours([](const auto&) { return true; }, 50));
  EXPECT_EQ(last_["dir"], controller_->audit().folder());
  EXPECT_EQ(last_["tail"], 2000u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : last_.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "entries", "tail"}));

  // A limit of 0 is raised to 1, and one of 5000 is held at 1000.
  EXPECT_EQ(page("?limit=0").size(), 1u);
  EXPECT_EQ(page("?limit=7").size(), 7u);
  EXPECT_EQ(page("?limit=5000"), ours([](const auto&) { return true; }, 1000));
  EXPECT_EQ(page("?page=3&limit=2").size(), 2u);  // an unknown key is ignored
}

TEST_F(AuditRoute, FiltersByActionPrefixExactPrincipalAndChannel) {
  // Two of the five actions match, 840 entries in all. That is below the limit of 1000, so the
  // page must also hold entries too old for the tail.
  const auto delay = page("?action=delay.&limit=1000");
  EXPECT_EQ(delay, ours([](const auto& e) { return e.action.starts_with("delay."); }, 1000));
  EXPECT_TRUE(std::any_of(delay.begin(), delay.end(), [](const auto& e) { return e.action == "delay.build"; }));
  EXPECT_TRUE(std::none_of(delay.begin(), delay.end(), [](const auto& e) { return e.action == "delayed.x"; }));
  EXPECT_EQ(page("?action=&limit=20"), ours([](const auto&) { return true; }, 20));
  EXPECT_EQ(page("?principal=&limit=20"), ours([](const auto&) { return true; }, 20));

  EXPECT_TRUE(page("?principal=adm").empty());  // equality, not a prefix
  EXPECT_EQ(page("?principal=admin&limit=100"), ours([](const auto& e) { return e.principal == "admin"; }, 100));

  EXPECT_EQ(page("?channel=0&limit=1000"), ours([](const auto& e) { return e.channel == 0; }, 1000));
  EXPECT_EQ(page("?channel=2&limit=100"), ours([](const auto& e) { return e.channel == 2; }, 100));
  EXPECT_EQ(page("?channel=2&action=config.save&principal=bob&limit=1000"), ours([](const auto& e) {
              return e.channel == 2 && e.action == "config.save" && e.principal == "bob";
            }));
}

TEST_F(AuditRoute, PagingWithBeforeCrossesFromMemoryIntoTheMonthFile) {
  // These are entries 5, 25, 45 and so on, 105 in total, so the pages hold 30, 30, 30 and 15, and
  // the short page ends the loop.
  const auto dumps = [](const audit::Entry& e) { return e.action == "delay.dump" && e.channel == 1; };
  std::vector<audit::Entry> all;
  std::string query = "?action=delay.dump&channel=1&limit=30";
  for (int pages = 0; pages < 100; ++pages) {
    const auto got = page(query);
    all.insert(all.end(), got.begin(), got.end());
    if (got.size() < 30) break;
    // `before` leaves out the id it names; otherwise the last entry of one page would open the
    // next and the comparison would find duplicates.
    query = fmt::format("?action=delay.dump&channel=1&limit=30&before={}", got.back().id);
  }
  EXPECT_EQ(all, ours(dumps));
  // The oldest of them are older than the tail: read from the file.
  EXPECT_LT(all.back().id, written_[1999].id);
}

TEST_F(AuditRoute, AQueryThatDoesNotReadIs400) {
  // 4294967296 is 2^32, one past a 32-bit channel. A known key given twice is refused too, whereas
  // an unknown key is ignored.
  for (const char* query : {"?limit=abc", "?limit=-1", "?before=x", "?channel=4294967296", "?limit=1&limit=2"}) {
    const auto reply = call("GET", std::string("/api/audit") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << query << ": " << reply.body;
  }
}

}  // namespace
}  // namespace quorvel::web
