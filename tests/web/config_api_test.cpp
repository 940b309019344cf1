/*
 * Checks how credentials are masked when a configuration is shown and restored when it is sent
 * back, and how backup files are named. `config_view` replaces each set credential with a fixed
 * mask and empties the accounts; `unmask_credentials` takes the edited view with the live
 * configuration and puts live values back where the mask still stands. The tests share a document
 * in which each credential holds a text naming its own path, so a value restored to the wrong
 * place shows.
 */
#include "web/config_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/record.hpp"

namespace quorvel::web {
namespace {

// The credential paths as they stand in the document's JSON form.
const std::vector<std::string> kPaths = {
    "channels.0.srt.passphrase", "channels.0.decoder.srt.passphrase",
    "channels.1.srt.passphrase", "channels.1.decoder.srt.passphrase",
    "auth.tcp_token",            "auth.oidc.client_secret",
    "redundancy.token",          "email.password",
    "webhooks.secret",           "snmp.community",
    "snmp.write_community",      "snmp.trap_community",
    "gpio.password",
};

// Turns a dotted path into a JSON pointer: "channels.0.srt.passphrase" becomes
// "/channels/0/srt/passphrase", where the 0 indexes the array. `at` throws for a path that does
// not exist, so a misspelt one cannot pass unnoticed.
json::Value at(const json::Value& root, const std::string& path) {
  std::string pointer = "/" + path;
  std::replace(pointer.begin(), pointer.end(), '.', '/');
  return root.at(json::Value::json_pointer(pointer));
}

// Two channels, accounts, and every credential set to its own text.
config::Config secret_document() {
  // The ids 1 and 4 sit at positions 0 and 1, so a lookup by position gives a different result
  // from one by id.
  config::Config d;
  d.channels = {config::ChannelConfig::make(1), config::ChannelConfig::make(4)};
  d.auth.users.push_back({"ann", "pbkdf2-sha256$1000$x$y", "admin", false});
  d.auth.api_clients.push_back({"qc_1", "robot", "pbkdf2-sha256$1000$x$y", "viewer", "2026-01-01T00:00:00.000"});
  // Goes through the JSON form so that the dotted paths can be used, then reads the result back
  // into a typed configuration.
  json::Value value = d.to_value();
  for (const auto& path : kPaths) config::json_set(value, path, "secret of " + path);
  auto read = config::Config::from_value(value);
  EXPECT_TRUE(read) << read.error().full();
  return *read;
}

TEST(ConfigView, MasksEverySetCredentialAndEmptiesAccounts) {
  const config::Config live = secret_document();
  const json::Value view = config_view(live).to_value();
  for (const auto& path : kPaths) EXPECT_EQ(at(view, path), "********") << path;
  EXPECT_EQ(view["auth"]["users"], json::Value::array());
  EXPECT_EQ(view["auth"]["api_clients"], json::Value::array());

  // Nothing else differs.
  json::Value expected = live.to_value();
  // Applies the same edits to the live document and compares the whole, so a change to any other
  // field fails.
  for (const auto& path : kPaths) config::json_set(expected, path, "********");
  expected["auth"]["users"] = json::Value::array();
  expected["auth"]["api_clients"] = json::Value::array();
  EXPECT_TRUE(json::same(view, expected));
}

TEST(ConfigView, EmptyCredentialsStayEmpty) {
  config::Config live = secret_document();
  for (const Credential& c : kCredentials) {
    // An entry reaches its field either from the document or from a channel, and the other
    // accessor is null. Channel entries run once per channel.
    if (c.of_document != nullptr) c.of_document(live)->clear();
    for (auto& channel : live.channels) {
      if (c.of_channel != nullptr) c.of_channel(channel)->clear();
    }
  }
  const json::Value view = config_view(live).to_value();
  // An unset credential shows as empty and not as a mask, so the view still tells set from unset.
  for (const auto& path : kPaths) EXPECT_EQ(at(view, path), "") << path;
}

TEST(ConfigView, TheTableNamesElevenDistinctFields) {
  std::set<std::string_view> paths;
  for (const Credential& c : kCredentials) {
    // Comparing the two null tests with NE demands that exactly one accessor is set.
    EXPECT_NE(c.of_document == nullptr, c.of_channel == nullptr) << c.path;
    paths.insert(c.path);
  }
  // Nine fields of the document and two of a channel. With two channels these make the 13 entries
  // of `kPaths`: 9 + 2 * 2.
  EXPECT_EQ(paths.size(), 11u);
}

TEST(Unmasking, AMaskKeepsTheLiveValue) {
  const config::Config live = secret_document();
  const json::Value masked = config_view(live).to_value();
  const struct {
    const char* what;
    std::string path;
    json::Value sent;
    std::string expected;  // the credential after unmasking
  } cases[] = {
      {"mask", "email.password", "********", "secret of email.password"},
      {"changed", "channels.1.srt.passphrase", "new passphrase 1", "new passphrase 1"},
      {"cleared", "snmp.community", "", ""},
      {"mask of a channel", "channels.1.decoder.srt.passphrase", "********",
       "secret of channels.1.decoder.srt.passphrase"},
      {"longer than the mask", "gpio.password", "*********", "*********"},
  };
  // Each case edits one field of a fully masked view; the other twelve still hold the mask and
  // must come back with their live values. Only the exact mask counts: nine asterisks are taken as
  // a new password.
  for (const auto& c : cases) {
    json::Value sent = masked;
    config::json_set(sent, c.path, c.sent);
    auto incoming = config::Config::from_value(sent);
    ASSERT_TRUE(incoming) << c.what;
    const json::Value back = unmask_credentials(*incoming, live).to_value();
    EXPECT_EQ(at(back, c.path), c.expected) << c.what;
    for (const auto& other : kPaths) {
      if (other == c.path) continue;
      EXPECT_EQ(at(back, other), "secret of " + other) << c.what << ": " << other;
    }
  }
}

TEST(Unmasking, ChannelsAreMatchedById) {
  const config::Config live = secret_document();  // channels 1 and 4
  config::Config incoming = config_view(live);
  // Position 0 now holds channel 4. Matching by position would hand it the passphrase of channel
  // 1.
  std::swap(incoming.channels[0], incoming.channels[1]);
  config::ChannelConfig added = config::ChannelConfig::make(7);
  // Channel 7 has no live counterpart, so its mask has nothing to restore and must become empty,
  // while a real value beside it is kept.
  added.srt.passphrase = std::string(kMask);
  added.decoder.srt.passphrase = "its own passphrase";
  incoming.channels.push_back(added);

  const config::Config back = unmask_credentials(incoming, live);
  ASSERT_EQ(back.channels.size(), 3u);
  EXPECT_EQ(back.channels[0].id, 4u);
  EXPECT_EQ(back.channels[0].srt.passphrase, "secret of channels.1.srt.passphrase");
  EXPECT_EQ(back.channels[1].srt.passphrase, "secret of channels.0.srt.passphrase");
  EXPECT_EQ(back.channels[2].srt.passphrase, "");
  EXPECT_EQ(back.channels[2].decoder.srt.passphrase, "its own passphrase");
}

// The mask must not end up as the secret itself when there is no live value behind it.
TEST(Unmasking, AMaskOverAnEmptyLiveValueStaysEmpty) {
  config::Config live = secret_document();
  live.webhooks.secret.clear();
  config::Config incoming = live;
  incoming.webhooks.secret = std::string(kMask);
  EXPECT_EQ(unmask_credentials(incoming, live).webhooks.secret, "");
}

// One hyphen replaces each character, not each byte: the first non-ASCII host has five bytes but
// two characters, giving two hyphens between the two separators. An invalid byte counts as one
// character, runs are not collapsed, and an empty host leaves the separators side by side. Date
// and time parts are padded, so 9:05:01 becomes 090501.
TEST(BackupFileName, HostCharactersOutsideLettersAndDigitsBecomeHyphens) {
  const store::Utc at{2026, 3, 7, 9, 5, 1};
  const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"Studio 1.local", "quorvel-backup-Studio-1-local-20260307-090501.json"},
      {"MCR-01", "quorvel-backup-MCR-01-20260307-090501.json"},
      {"a  b", "quorvel-backup-a--b-20260307-090501.json"},
      {"\xC3\xA9\xE2\x82\xAC", "quorvel-backup----20260307-090501.json"},  // two scalar values
      {"\xF0\x9F\x8E\xA5x", "quorvel-backup--x-20260307-090501.json"},
      {"a\"b", "quorvel-backup-a-b-20260307-090501.json"},
      {"a\xFF" "b", "quorvel-backup-a-b-20260307-090501.json"},
      {"", "quorvel-backup--20260307-090501.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_file_name(c.host, at), c.name) << c.host;
}

}  // namespace
}  // namespace quorvel::web
