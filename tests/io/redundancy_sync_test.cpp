#include "io/redundancy_sync.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/test_util.hpp"

namespace quorvel::redundancy {
namespace {

TEST(RedundancyDigest, IsTheSha256OfTheCompactDocumentInRecordOrder) {
  test::TempDir dir;
  config::Config document;
  document.channels.at(0).name = "Studio A — ünïcode";
  const std::string text = document.to_compact();
  ASSERT_TRUE(files::write_atomic(dir / "doc.json", text));
  // coreutils as the reference.
  const std::string reference = test::run("sha256sum " + (dir / "doc.json")).substr(0, 64);

  const std::string digest = digest_of(document);
  EXPECT_EQ(digest, reference);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The record order, not the sorted one: "channels" leads the text.
  EXPECT_TRUE(text.starts_with("{\"channels\":")) << text.substr(0, 40);

  config::Config changed = document;
  changed.watchdog.enabled = !changed.watchdog.enabled;
  EXPECT_NE(digest_of(changed), digest);
  EXPECT_EQ(digest_of(config::Config(document)), digest);
}

TEST(RedundancyToken, Matches) {
  const struct {
    const char* given;
    const char* expected;
    bool match;
  } cases[] = {
      {"pair-token", "pair-token", true},
      {"", "", false},  // an empty configured token never matches
      {"anything", "", false},
      {"pair-tokeN", "pair-token", false},
      {"pair-toke", "pair-token", false},
      {"pair-token ", "pair-token", false},
      {"", "pair-token", false},
      {"Pair-token", "pair-token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_matches(c.given, c.expected), c.match) << c.given << " / " << c.expected;
  // Bytes beyond ASCII and zero bytes compare like any other.
  EXPECT_TRUE(token_matches(std::string("a\0b\xff", 4), std::string("a\0b\xff", 4)));
  EXPECT_FALSE(token_matches(std::string("a\0b\xfe", 4), std::string("a\0b\xff", 4)));
}

}  // namespace
}  // namespace quorvel::redundancy
