/*
 * Checks the exchange in which a backup asks its primary for the configuration. The tests follow
 * its path: the digest that names a configuration, the token comparison, the encoding and identity
 * that go into the request, then the reading of the answer and the error text when it is refused.
 * A digest the backup already holds travels as `since`, and the answer brings either a
 * configuration or an `unchanged` mark. judge() weighs status and body together, while
 * read_payload() is first tested on the body alone. The two hash tests also need a sha256sum
 * command on the machine.
 */
#include "io/redundancy_sync.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/test_util.hpp"

namespace quorvel::redundancy {
namespace {

// The digest must equal what an outside tool gets from the same bytes, so the compact text is
// written to a file and hashed there. Hashing an indented or key-sorted form would fail here even
// though the settings are equal.
TEST(RedundancyDigest, IsTheSha256OfTheCompactDocumentInRecordOrder) {
  test::TempDir dir;
  config::Config document;
  document.channels.at(0).name = "Studio A — ünïcode";
  const std::string text = document.to_compact();
  // Fatal, because without the file the reference would be cut from a failed command's output.
  // sha256sum prints the 64 digits first and the path after them, hence the cut to 64 below.
  ASSERT_TRUE(files::write_atomic(dir / "doc.json", text));
  // coreutils as the reference.
  const std::string reference = test::run("sha256sum " + (dir / "doc.json")).substr(0, 64);

  const std::string digest = digest_of(document);
  EXPECT_EQ(digest, reference);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The record order, not the sorted one: "channels" leads the text.
  EXPECT_TRUE(text.starts_with("{\"channels\":")) << text.substr(0, 40);

  // One flipped flag is enough to change the digest, while a copy of the untouched document keeps
  // it: the digest follows the content, not the object.
  config::Config changed = document;
  changed.watchdog.enabled = !changed.watchdog.enabled;
  EXPECT_NE(digest_of(changed), digest);
  EXPECT_EQ(digest_of(config::Config(document)), digest);
}

// A match needs equal length, equal case and equal spaces, with no trimming on either side. The
// one exception to plain equality is the empty expected token, which refuses even an empty given
// one, so an instance without a token accepts nobody.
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
  // The explicit length of 4 matters: built from the bare literal, both strings would end at the
  // zero byte as "a" and compare equal, hiding the difference in the last byte.
  EXPECT_FALSE(token_matches(std::string("a\0b\xfe", 4), std::string("a\0b\xff", 4)));
}

// The marks that pass are - _ . and ~. A space becomes %20 and never "+", and a real "+" becomes
// %2B, so the two stay distinct in a query. Encoding works byte by byte: the two UTF-8 bytes of
// one letter give two escapes.
TEST(RedundancyUrlenc, LettersDigitsAndFourMarksPassEveryOtherByteIsHex) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Studio-B_2.x~", "Studio-B_2.x~"},
      {"studio b/2", "studio%20b%2F2"},
      {"a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
      {"Ü", "%C3%9C"},  // UTF-8 bytes, upper-case hexadecimal
      {"\xff\x01", "%FF%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlenc(c.in), c.out) << c.in;
}

// The host and path are hashed joined with nothing between them, and the first 16 digits are kept.
// printf '%s' is used for the reference because a trailing newline would change the hash.
TEST(RedundancyInstanceId, SixteenHexDigitsOfTheHostAndPath) {
  const std::string id = instance_id("studio-b", "/etc/quorvel/quorvel.json");
  // coreutils as the reference: the hash's first 8 bytes.
  const std::string reference =
      test::run("printf '%s' 'studio-b/etc/quorvel/quorvel.json' | sha256sum").substr(0, 16);
  EXPECT_EQ(id, reference);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(instance_id("studio-b", "/etc/quorvel/quorvel.json"), id);  // stable
  EXPECT_NE(instance_id("studio-c", "/etc/quorvel/quorvel.json"), id);
  EXPECT_NE(instance_id("studio-b", "/srv/quorvel.json"), id);
}

TEST(RedundancyRequest, UrlWaitLimitAndBearer) {
  // The members are the digest held, the id, the name and the state word. The empty digest makes
  // `since` go out empty in the cases below.
  const Poller poller{"", "0123456789abcdef", "studio b/2", "backup_primary_lost"};
  const struct {
    std::string_view primary_url;
    double poll_s;
    std::string_view base;
    std::string_view wait;
    // The limit is the interval plus 15 seconds, taken before the wait is rounded: 2.5 s gives
    // wait=2 but 17500 ms. The interval is first held to 0.5 through 300 s, so 0.1 counts as 0.5
    // and gives 15500 ms.
    long limit_ms;
  } cases[] = {
      {"http://10.0.0.1:8080", 5.0, "http://10.0.0.1:8080", "5", 20000},
      {"  http://10.0.0.1:8080//  ", 5.0, "http://10.0.0.1:8080", "5", 20000},  // one "/" before "api"
      {"https://primary/", 0.5, "https://primary", "0", 15500},                // rounded half to even
      {"http://p", 2.5, "http://p", "2", 17500},
      {"http://p", 300.0, "http://p", "300", 315000},
      {"http://p", 1000.0, "http://p", "300", 315000},  // held to the interval's range
      {"http://p", 0.1, "http://p", "0", 15500},
  };
  for (const auto& c : cases) {
    config::RedundancyConfig config;
    config.primary_url = std::string(c.primary_url);
    config.poll_s = c.poll_s;
    // The spaces are deliberate. The URL is trimmed but the token is not, so the header has two
    // spaces after "Bearer", one from the scheme and one from the token.
    config.token = " pair token ";
    const SyncRequest request = sync_request(config, poller);
    // The URL is compared whole, so the order of the parameters and the version number are fixed
    // here as well; a build that reports another version fails this line.
    EXPECT_EQ(request.url, fmt::format("{}/api/sync/config?since=&wait={}&id=0123456789abcdef&name=studio%20b%2F2"
                                       "&state=backup_primary_lost&version=0.11.0",
                                       c.base, c.wait))
        << c.primary_url << " " << c.poll_s;
    EXPECT_EQ(request.limit.count(), c.limit_ms) << c.poll_s;
    EXPECT_EQ(request.authorization, "Bearer  pair token ");  // the token exactly as configured
  }
  config::RedundancyConfig config;
  config.primary_url = "http://p";
  const std::string digest(64, 'e');
  const Poller held{digest, "?", "n", "backup_synced"};
  EXPECT_TRUE(sync_request(config, held).url.starts_with("http://p/api/sync/config?since=" + digest + "&wait="));
  // Only a digest goes out as `since`.
  for (const std::string& odd :
       std::vector<std::string>{"ab cd", std::string(63, 'e'), std::string(64, 'E'), std::string(70000, 'e')}) {
    // A wrong length or upper-case letters make the value count as no digest, and the request then
    // looks like that of a poller holding nothing. The 70000-character case also keeps the URL
    // from growing with the value.
    const Poller other{odd, "?", "n", "backup_synced"};
    EXPECT_TRUE(sync_request(config, other).url.starts_with("http://p/api/sync/config?since=&wait=")) << odd.size();
  }
}

// The configured name is trimmed first and only then tested for being empty, so a name made of
// spaces falls back to the host.
TEST(RedundancyRequest, TheNameIsTheInstanceNameElseTheHost) {
  config::RedundancyConfig config;
  EXPECT_EQ(poller_name(config, "studio-b"), "studio-b");
  config.instance_name = "   ";
  EXPECT_EQ(poller_name(config, "studio-b"), "studio-b");
  config.instance_name = "  Backup Two ";
  EXPECT_EQ(poller_name(config, "studio-b"), "Backup Two");
}

TEST(RedundancyPayload, TheReader) {
  const struct {
    std::string_view body;
    bool readable;
    std::uint64_t schema;
    // True needs a `config` that is an object and no `unchanged` mark. The mark wins even when a
    // configuration comes with it, and a null configuration counts as none.
    bool carries;
    std::string_view digest;
  } cases[] = {
      {R"({"app_version":"0.11.0","config":{},"digest":"d1","schema":1})", true, 1, true, "d1"},
      {R"({"schema":1,"digest":"d1","future":[1,2],"app_version":"9"})", true, 1, false, "d1"},  // unknown key
      {R"({"config":{"a":1},"digest":"d1","schema":1,"unchanged":true})", true, 1, false, "d1"},
      {R"({"config":null,"schema":1})", true, 1, false, ""},
      {R"({"config":{},"digest":"d"})", true, 0, true, "d"},  // no schema: 0
      {R"({})", true, 0, false, ""},
      {R"({"digest":"a","digest":"b","schema":1})", false, 0, false, ""},
      {R"({"config":{"x":1,"x":2},"schema":1})", false, 0, false, ""},  // repeated anywhere
      {R"({"schema":"1"})", false, 0, false, ""},
      {R"({"schema":-1})", false, 0, false, ""},
      {R"([1,2])", false, 0, false, ""},
      {R"(<html>)", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto payload = read_payload(c.body);
    ASSERT_EQ(payload.ok(), c.readable) << c.body;
    // Refused bodies have nothing more to compare; the remaining columns of their rows are filler.
    // A missing schema is still readable here and is turned down later by judge(), which sees it
    // as 0.
    if (!payload) continue;
    EXPECT_EQ(payload->schema, c.schema) << c.body;
    EXPECT_EQ(carries_config(*payload), c.carries) << c.body;
    EXPECT_EQ(payload->digest, c.digest) << c.body;
  }
  auto full = read_payload(R"({"app_version":"0.11.0","config":{"k":[1]},"digest":"d","schema":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->app_version, "0.11.0");
  EXPECT_EQ(json::to_text(*full->config, json::Layout::compact), R"({"k":[1]})");
}

TEST(RedundancyJudge, FailureTextsOfEachAnswer) {
  // Three different letters show where the cut falls: 120 characters keep all of the "a" run and
  // the first 20 of the "b" run.
  const std::string long_body = std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
  const struct {
    long status;
    std::string body;
    std::string error;  // empty: the answer is taken
  } cases[] = {
      {401, R"({"error":"bad or missing sync token"})", "primary answered 401: bad or missing sync token"},
      {403, R"x({"error":"this instance is not a primary (redundancy.role)"})x",
       "primary answered 403: this instance is not a primary (redundancy.role)"},
      {500, long_body, "primary answered 500: " + long_body.substr(0, 120)},
      {502, R"({"error":42})", R"(primary answered 502: {"error":42})"},  // not a string: the body
      {404, "", "primary answered 404: "},
      {200, "garbage", "primary sent something unreadable: "},
      {200, R"({"schema":2,"digest":"d"})",
       "sync schema 2 from the primary, this build speaks 1 — upgrade the pair together"},
      {200, R"({"digest":"d"})", "sync schema 0 from the primary, this build speaks 1 — upgrade the pair together"},
      {200, R"({"schema":1,"digest":"d","unchanged":true})", ""},
  };
  for (const auto& c : cases) {
    auto judged = judge(Answer{c.status, c.body});
    if (c.error.empty()) {
      EXPECT_TRUE(judged) << c.body;
    } else {
      ASSERT_FALSE(judged) << c.body;
      // A prefix is enough for status 200, because an unreadable body adds the JSON reader's own
      // wording after the fixed part. Other statuses are compared in full just below.
      EXPECT_TRUE(judged.error().full().starts_with(c.error)) << judged.error().full();
      if (c.status != 200) {
        EXPECT_EQ(judged.error().full(), c.error);
      }
    }
  }
  // No answer at all: the client's own text.
  auto lost = judge(result::Result<Answer>(result::Error("Connection refused")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().full(), "Connection refused");
}

TEST(RedundancyJudge, PeerTextIsCutOnCharactersAndMadeReadable) {
  // 119 ASCII letters, then a two-byte letter that is the 120th character.
  const std::string body = std::string(119, 'x') + "é" + "tail";
  auto judged = judge(Answer{500, body});
  ASSERT_FALSE(judged);
  // The limit counts characters, not bytes: 119 letters and "é" are 120 characters in 121 bytes. A
  // cut at 120 bytes would split the letter and leave ill-formed UTF-8.
  EXPECT_EQ(judged.error().full(), "primary answered 500: " + std::string(119, 'x') + "é");

  // Ill-formed UTF-8 replaced, line breaks and other controls escaped.
  auto forged = judge(Answer{500, "oops\xff\nWARN forged line\r\x1b[31m"});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().full(), "primary answered 500: oops\xef\xbf\xbd\\nWARN forged line\\r\\x1b[31m");
  // Here the controls arrive as JSON escapes, so they become real control characters when the body
  // is parsed and must be escaped again for display.
  auto error_member = judge(Answer{401, "{\"error\":\"line\\none\\u0007\"}"});
  ASSERT_FALSE(error_member);
  EXPECT_EQ(error_member.error().full(), "primary answered 401: line\\none\\x07");
  auto unreadable = judge(Answer{200, "{\"a\":\"\xff\"}"});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(json::valid_utf8(unreadable.error().full())) << unreadable.error().full();
  EXPECT_EQ(unreadable.error().full().find('\n'), std::string::npos);
}

TEST(RedundancyJudge, EveryQuoteOfTheAnswerIsCutToItsCharacters) {
  // The "error" member, the reader's message (here quoting a key) and the
  // body: each at most 120 characters of the primary's text as shown, an
  // escape counting as what it shows.
  const struct {
    long status;
    std::string body;
    // Each quote comes to 120 characters as shown. "e\n" takes 3, since the escape counts as two,
    // leaving 117; "duplicate field `" takes 17, leaving 103 for the key. Full equality also
    // proves that nothing is appended after the cut.
    std::string error;
  } cases[] = {
      {401, nlohmann::json{{"error", "e\n" + std::string(5000, 'e')}}.dump(),
       "primary answered 401: e\\n" + std::string(117, 'e')},
      {200, fmt::format(R"({{"schema":1,"{}":1,"{}":2}})", std::string(100000, 'k'), std::string(100000, 'k')),
       "primary sent something unreadable: duplicate field `" + std::string(103, 'k')},
      {502, std::string(32 << 20, 'b'), "primary answered 502: " + std::string(120, 'b')},
  };
  for (const auto& c : cases) {
    auto judged = judge(Answer{c.status, c.body});
    ASSERT_FALSE(judged) << c.status;
    EXPECT_EQ(judged.error().full(), c.error);
  }
  // The third member marks an answer that went over the size limit. It yields its own fixed text,
  // whatever the status and body say.
  auto over = judge(Answer{200, "", true});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), kAnswerTooLarge);
}

}  // namespace
}  // namespace quorvel::redundancy
