#include "web/audit_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::web {
namespace {

TEST(AuditQuery, DefaultsAndEmptyTexts) {
  const audit::Query none = audit_query({});
  EXPECT_EQ(none.limit, 50u);
  EXPECT_FALSE(none.before || none.action || none.principal || none.channel);

  AuditQ blank;
  blank.action = "";
  blank.principal = "";
  const audit::Query empty = audit_query(blank);
  EXPECT_FALSE(empty.action || empty.principal);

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
  EXPECT_EQ(doc.dump(), json::Value({{"dir", "/var/audit"}, {"entries", audit::to_value({e})}, {"tail", 3}}).dump());
  EXPECT_EQ(doc["entries"][0]["action"], "clip.delete");
}

}  // namespace
}  // namespace quorvel::web
