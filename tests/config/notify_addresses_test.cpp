/*
 * Checks how comma-separated webhook URLs and mail recipients are split into lists: pieces are
 * trimmed of white space, Unicode kinds included, and empty ones are dropped.
 */
#include "config/notify_addresses.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::alarms {
namespace {

using List = std::vector<std::string>;

// Nothing checks that a piece looks like a URL, so "a" and "b" come through as they are.
TEST(WebhookUrls, SplitAtCommasTrimmedEmptiesDropped) {
  const struct {
    std::string urls;
    List expected;
  } cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {" a, ,b ,", {"a", "b"}},
      {"https://x.example/hook", {"https://x.example/hook"}},
      {"\thttp://a/1 ,\u00a0https://b/2\n,", {"http://a/1", "https://b/2"}},
      {"http://a/1\u3000,https://b/2\u00a0", {"http://a/1", "https://b/2"}},
      {"b,a,b", {"b", "a", "b"}},  // order and repeats kept
  };
  for (const auto& c : cases) EXPECT_EQ(webhook_urls(c.urls), c.expected) << "'" << c.urls << "'";
}

TEST(Recipients, PiecesWithoutAtSignAreDropped) {
  const struct {
    std::string to;
    List expected;
  } cases[] = {
      {"", {}},
      {"ops, desk", {}},
      {" ops@example.org , noc@example.org ", {"ops@example.org", "noc@example.org"}},
      {"ops@example.org, oncall, ,desk@example.org,", {"ops@example.org", "desk@example.org"}},
      {"Ops <ops@example.org>", {"Ops <ops@example.org>"}},
      {"@", {"@"}},  // the rule looks for "@" only; addresses are checked when sending
  };
  for (const auto& c : cases) EXPECT_EQ(recipients(c.to), c.expected) << "'" << c.to << "'";
}

}  // namespace
}  // namespace quorvel::alarms
