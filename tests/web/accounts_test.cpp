/*
 * Checks the request bodies of the account routes and the form decoder on their own, without a
 * server. JSON text is parsed and read into a record, by field name or by position, and either the
 * record or the refusal text is compared. The same refusal texts appear in the HTTP replies,
 * between a fixed prefix and the line and column.
 */
#include "web/accounts.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/record.hpp"

namespace quorvel::web {
namespace {

// Returns "accepted" for a body that was read, so a missing refusal shows up as a plain text
// mismatch. `text` must be valid JSON, as only the reading into T is under test.
template <class T>
std::string refusal(const char* text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto read = record::from_value<T>(*value);
  return read ? std::string("accepted") : read.error().full();
}

TEST(AccountBodies, ReadByNameAndByPosition) {
  // The unknown key `x` is ignored. By position the order is that of the struct: name, password,
  // role.
  auto user = record::from_value<NewUser>(*json::parse(R"({"name":"ann","password":"p","role":"viewer","x":1})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, (NewUser{"ann", "p", "viewer"}));
  auto positional = record::from_value<NewUser>(*json::parse(R"(["ann","p","viewer"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (NewUser{"ann", "p", "viewer"}));
  auto change = record::from_value<PasswordChange>(*json::parse(R"({"current_password":"a","new_password":"b"})"));
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, (PasswordChange{"a", "b"}));
  // By name the label may be left out and becomes empty; as a list both elements are needed, as
  // Refusals shows.
  auto client = record::from_value<NewClient>(*json::parse(R"({"role":"operator"})"));
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, (NewClient{"", "operator"}));
  auto listed = record::from_value<NewClient>(*json::parse(R"(["robot","admin"])"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (NewClient{"robot", "admin"}));
}

// Spellings may be mixed within one body, but two spellings of one field are a duplicate, reported
// under the field's main name even when neither key used it, as with `current` and
// `currentPassword`.
TEST(AccountBodies, AlternativeNames) {
  const struct {
    const char* body;
    PasswordChange read;
  } changes[] = {
      {R"({"current_password":"a","new_password":"b"})", {"a", "b"}},
      {R"({"currentPassword":"a","newPassword":"b"})", {"a", "b"}},
      {R"({"current":"a","new":"b"})", {"a", "b"}},
      {R"({"current":"a","new_password":"b"})", {"a", "b"}},
  };
  for (const auto& c : changes) {
    auto read = record::from_value<PasswordChange>(*json::parse(c.body));
    ASSERT_TRUE(read) << c.body << ": " << read.error().full();
    EXPECT_EQ(*read, c.read) << c.body;
  }
  auto user = record::from_value<NewUser>(*json::parse(R"({"username":"ann","password":"p","role":"admin"})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "ann");
  EXPECT_EQ(refusal<NewUser>(R"({"name":"a","username":"b","password":"p","role":"admin"})"),
            "duplicate field `name`");
  EXPECT_EQ(refusal<PasswordChange>(R"({"current":"a","currentPassword":"b","new":"c"})"),
            "duplicate field `current_password`");
}

TEST(AccountBodies, Refusals) {
  EXPECT_EQ(refusal<NewUser>(R"({"name":"ann","password":"p"})"), "missing field `role`");
  EXPECT_EQ(refusal<NewUser>(R"(["ann","p"])"), "invalid length 2, expected struct NewUser with 3 elements");
  EXPECT_EQ(refusal<NewUser>(R"("ann")"), "invalid type: string \"ann\", expected struct NewUser");
  EXPECT_EQ(refusal<RoleBody>(R"([])"), "invalid length 0, expected struct RoleBody with 1 element");
  EXPECT_EQ(refusal<PasswordBody>(R"([])"), "invalid length 0, expected struct PasswordBody with 1 element");
  EXPECT_EQ(refusal<PasswordChange>(R"(["a"])"),
            "invalid length 1, expected struct PasswordChange with 2 elements");
  EXPECT_EQ(refusal<NewClient>(R"(["robot"])"), "invalid length 1, expected struct NewClient with 2 elements");
  EXPECT_EQ(refusal<NewClient>(R"({"label":"robot"})"), "missing field `role`");
  EXPECT_EQ(refusal<RoleBody>(R"({"role":5})"), "invalid type: integer `5`, expected a string");
}

// A field splits at its first "=", so `b=2=3` gives "2=3". Incomplete or invalid percent escapes
// stay as written, and bytes that are not UTF-8 become the replacement character. In `a+b%2Bc` the
// raw plus becomes a blank while the escaped one stays a plus, giving "a b+c".
TEST(FormFields, TheFirstFieldOfTheNameDecoded) {
  const struct {
    const char* body;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"grant_type=client_credentials", "grant_type", "client_credentials"},
      {"grant%5Ftype=client%5Fcredentials", "grant_type", "client_credentials"},
      {"grant_type=client+credentials", "grant_type", "client credentials"},
      {"grant_type=a&grant_type=b", "grant_type", "a"},
      {"&&client_id=qc_1&", "client_id", "qc_1"},
      {"client_secret&client_id=x", "client_secret", ""},
      {"client_secret=", "client_secret", ""},
      {"a=1&b=2=3", "b", "2=3"},
      {"client%20id=1", "client id", "1"},
      {"client+id=1", "client id", "1"},
      {"key=100%", "key", "100%"},
      {"key=%zz%4", "key", "%zz%4"},
      {"key=%C3%A9", "key", "é"},
      {"key=%FF", "key", "\xEF\xBF\xBD"},
      {"key=a+b%2Bc", "key", "a b+c"},
      {"grant_type_x=1", "grant_type", std::nullopt},
      {"", "grant_type", std::nullopt},
      {"&", "grant_type", std::nullopt},
  };
  // Comparing optionals keeps two cases apart: a name without "=" is present and empty, while an
  // absent name gives no value.
  for (const auto& c : cases) EXPECT_EQ(form_field(c.body, c.name), c.value) << c.body;
}

}  // namespace
}  // namespace quorvel::web
