/*
 * Drives the configuration endpoints of a live server over HTTP and checks that the reply, the
 * file on disk and the controller's own copy agree afterwards. The usual path is to save and serve
 * a known document, fetch the masked view, edit the parsed JSON, put it back and read the file
 * again. The document as it was before the server started is the baseline for what must not have
 * changed. The signed-in sessions are kept as complete header lines, so the setup has to run
 * before a request can carry one. Refused documents, history, backups, resets and account restores
 * build on the same steps.
 */
#include "web/config_routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "support/web_calls.hpp"
#include "support/web_fixture.hpp"
#include "web/config_api.hpp"

namespace quorvel::web {
namespace {

using test::HttpReply;

// A complete header line, name and value, because the request helpers take their headers ready
// made.
const std::string kJson = "Content-Type: application/json";

// The check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
// A text that does not parse marks the test as failed and yields a default value.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Every credential of a document, by where it stands.
std::map<std::string, std::string> credentials(config::Config document) {
  // The accessors in the table return pointers into this function's own copy of the document, so
  // the texts are copied into the map before that copy goes away.
  std::map<std::string, std::string> out;
  // An entry with of_document set stands once in the document. The others belong to a channel and
  // are read once for each channel present.
  for (const Credential& c : kCredentials) {
    if (c.of_document != nullptr) {
      out[std::string(c.path)] = *c.of_document(document);
      continue;
    }
    // The channel id is part of the key, so the same credential of two channels does not collide.
    // Channel 2's passphrase is filed as "channels.*.srt.passphrase of 2", the key that the
    // replacement cases below edit.
    for (auto& channel : document.channels) out[fmt::format("{} of {}", c.path, channel.id)] = *c.of_channel(channel);
  }
  return out;
}

class ConfigRoutes : public test::WebTest {
 protected:
  // Two channels, every credential set but three, a local web port, the
  // file on disk; "root" (admin) and "ops" (operator) signed in.
  void start() {
    // The argument turns access control on, so the tests need the sessions opened at the end of
    // this setup.
    config::Config d = document(true);
    d.channels = {config::ChannelConfig::make(1), config::ChannelConfig::make(2)};
    d.channels[0].srt.passphrase = "passphrase-one";
    d.channels[1].srt.passphrase = "passphrase-two";
    // Channel 2 gets no decoder passphrase. Together with the SNMP write community cleared below
    // and the OIDC client secret that is left alone, it makes up the three credentials the view
    // must show as empty and not as masked.
    d.channels[0].decoder.srt.passphrase = "decoder-phrase-1";
    d.auth.tcp_token = "tcp-token";
    d.redundancy.token = "pair-token";
    d.email.password = "mail-pass";
    d.webhooks.secret = "hook-secret";
    d.snmp.community = "read-comm";
    d.snmp.write_community.clear();
    d.snmp.trap_community = "trap-comm";
    d.gpio.password = "gpio-pass";
    // Differs from the factory port, 8090, so a reset that keeps local settings can be told from a
    // full one by the port alone. The curl helper does not use it: its URLs are built from port_.
    d.web.port = 8123;
    add_user(d, "root", "root-pass-1", "admin");
    add_user(d, "ops", "ops-pass-1", "operator");
    // Copied once the users are in and before serve() takes the document by move, so it can be
    // compared with both the file and the live configuration.
    original_ = d;
    // Written here so that on_disk() and the byte comparisons have a file to read before the
    // server has saved anything.
    ASSERT_TRUE(d.save(path()));
    serve(std::move(d));
    root_ = session_of("root", "root-pass-1");
    ops_ = session_of("ops", "ops-pass-1");
  }

  std::string path() const { return dir_ / "quorvel.json"; }

  // Loads the file anew on each call, so a test sees what was persisted and not what the
  // controller holds in memory. A file that does not load fails the test and yields a default
  // configuration.
  config::Config on_disk() {
    auto file = config::Config::load(path());
    EXPECT_TRUE(file) << file.error().full();
    return file ? *file : config::Config{};
  }

  // Sends as root, since replacing the document takes an administrator. The compact layout sorts
  // members, so the body does not follow the key order of the view; the route has to accept both
  // orders.
  HttpReply put(const json::Value& document) {
    return call("PUT", "/api/config", {root_, kJson}, json::to_text(document, json::Layout::compact));
  }

  // The arguments are pasted into a command line in front of the quoted URL, so a caller has to
  // quote its own header lines. Used where a body must come from a file on disk.
  HttpReply curl(const std::string& args, const std::string& target) {
    return test::curl(dir_.path().string(), fmt::format("{} 'http://127.0.0.1:{}{}'", args, port_, target));
  }

  // Set by start(). The test that serves a document of its own leaves this and ops_ at their
  // defaults and must not compare against them.
  config::Config original_;
  std::string root_, ops_;
};

TEST_F(ConfigRoutes, AnOperatorSeesTheViewInRecordOrder) {
  start();
  const HttpReply r = call("GET", "/api/config", {ops_});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const json::Value view = parsed(r.body);
  // Accounts are not masked but left out: start() added two users, yet the list is empty.
  EXPECT_EQ(view["auth"]["users"], json::Value::array());
  EXPECT_EQ(view["auth"]["api_clients"], json::Value::array());
  // JSON pointers to the ten credentials that start() sets. The mask is the same for each, so it
  // gives away neither the text nor its length.
  for (const char* set : {"/channels/0/srt/passphrase", "/channels/1/srt/passphrase",
                          "/channels/0/decoder/srt/passphrase", "/auth/tcp_token", "/redundancy/token",
                          "/email/password", "/webhooks/secret", "/snmp/community", "/snmp/trap_community",
                          "/gpio/password"}) {
    EXPECT_EQ(view.at(json::Value::json_pointer(set)), "********") << set;
  }
  // An unset credential stays an empty text, which lets a reader of the view tell it from one that
  // is set.
  for (const char* empty : {"/channels/1/decoder/srt/passphrase", "/snmp/write_community", "/auth/oidc/client_secret"}) {
    EXPECT_EQ(view.at(json::Value::json_pointer(empty)), "") << empty;
  }
  // Everything else as it stands, in the record's key order.
  EXPECT_EQ(r.body, config_view(controller_->config()).to_compact());
  // With sorted members "auth" would come before "channels", so this beginning shows the record's
  // own order. A parsed value could not show it, hence the comparison of text.
  EXPECT_TRUE(r.body.starts_with(R"({"channels":[)")) << r.body.substr(0, 40);
}

// The view has to survive a round trip. It comes back with masks in place of credentials and with
// empty account lists, and neither may overwrite what is stored.
TEST_F(ConfigRoutes, PuttingTheViewBackChangesNothing) {
  start();
  const HttpReply view = call("GET", "/api/config", {root_});
  const HttpReply r = call("PUT", "/api/config", {root_, kJson}, view.body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  const auto saves = test::audited(controller_->audit(), "config.save");
  // A save that changes nothing is still audited, with a detail that says so.
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].detail, "no change");
  EXPECT_EQ(saves[0].principal, "root");
  const config::Config file = on_disk();
  // The file must hold the real texts, not the masks that were sent.
  EXPECT_EQ(credentials(file), credentials(original_));
  EXPECT_EQ(file.auth.users, original_.auth.users);
}

// In each case `edit` changes the fetched view and `expect` makes the matching change to the map
// of expected credentials. The whole map is then compared, so a credential that changed by
// accident fails the case as well.
TEST_F(ConfigRoutes, ReplacementsKeepWhatIsMaskedAndNeverTouchAccounts) {
  start();
  const struct {
    const char* what;
    std::function<void(json::Value&)> edit;
    std::function<void(const config::Config&, std::map<std::string, std::string>&)> expect;
  } cases[] = {
      {"one passphrase changed", [](json::Value& v) { v["channels"][1]["srt"]["passphrase"] = "a-new-passphrase"; },
       [](const config::Config&, auto& expected) { expected["channels.*.srt.passphrase of 2"] = "a-new-passphrase"; }},
      {"an empty text clears", [](json::Value& v) { v["email"]["password"] = ""; },
       [](const config::Config&, auto& expected) { expected["email.password"] = ""; }},
      {"a new channel's mask is empty",
       [](json::Value& v) {
         // Channel 9 is not in the stored document, so its mask has no earlier text to stand for.
         // It must become empty; storing the asterisks would make them the passphrase.
         json::Value added = record::to_value(config::ChannelConfig::make(9));
         added["srt"]["passphrase"] = "********";
         v["channels"].push_back(added);
       },
       [](const config::Config& file, auto& expected) {
         // credentials() lists both passphrases of the new channel, so both keys have to be added
         // for the maps to be equal.
         ASSERT_EQ(file.channels.size(), 3u);
         expected["channels.*.srt.passphrase of 9"] = "";
         expected["channels.*.decoder.srt.passphrase of 9"] = "";
       }},
      {"a user in the body is not created",
       [](json::Value& v) {
         // The view shows an empty user list, so this body names one account, an administrator.
         // The comparisons of users in the loop show that the list in a body is ignored, both for
         // adding eve and for dropping root and ops.
         v["auth"]["users"].push_back(
             {{"name", "eve"}, {"password_hash", "x"}, {"role", "admin"}, {"must_change_password", false}});
       },
       [](const config::Config&, auto&) {}},
  };
  // Shared by the cases and carried from one to the next, because they save to the same server.
  // The third case still expects "a-new-passphrase" for channel 2 and an empty mail password, so
  // the order of the cases matters.
  std::map<std::string, std::string> expected = credentials(original_);
  for (const auto& c : cases) {
    // Fetched again for each case, so that the body starts from what the previous case saved.
    json::Value view = parsed(call("GET", "/api/config", {root_}).body);
    c.edit(view);
    const HttpReply r = put(view);
    EXPECT_EQ(r.body, R"({"ok":true})") << c.what;
    const config::Config file = on_disk();
    c.expect(file, expected);
    EXPECT_EQ(credentials(file), expected) << c.what;
    EXPECT_EQ(file.auth.users, original_.auth.users) << c.what;
    // The controller's user list is checked beside the file, since a stray account in memory could
    // sign in even if it was not written.
    EXPECT_EQ(controller_->users(), original_.auth.users) << c.what;
  }
}

TEST_F(ConfigRoutes, ADocumentThatDoesNotReadIsRefused) {
  start();
  json::Value view = parsed(call("GET", "/api/config", {root_}).body);
  // A text where the record holds a number. It is not converted, although its digits would make a
  // valid port.
  view["web"]["port"] = "8080";
  const HttpReply r = put(view);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"configuration does not parse: )")) << r.body;
  // The refusal comes before any effect: the live document is untouched and not even an audit
  // entry is written.
  EXPECT_EQ(controller_->config(), original_);
  EXPECT_TRUE(test::audited(controller_->audit(), "config.save").empty());
}

TEST_F(ConfigRoutes, ADocumentTheNextStartWouldRefuseIsNotSaved) {
  start();
  const auto file_bytes = [&] { return test::read_file(path()); };
  // Raw bytes are a stricter measure than a loaded document, as a rewrite that changed just the
  // layout would show too.
  const std::vector<std::uint8_t> before = file_bytes();
  // Most of these documents parse and fail a later check, whose message names the channel by id
  // and name: an edit of channels[1] is reported as "channel 2 (Channel 2)". The last case
  // replaces the whole document with an array and fails while it is being read, hence the
  // different wording.
  const struct {
    const char* what;
    std::function<void(json::Value&)> edit;
    std::string error;
  } cases[] = {
      {"a depth above the range", [](json::Value& v) { v["channels"][0]["delay"]["depth_s"] = 9999.0; },
       "channel 1 (Channel 1): delay: depth must be 0..600 s"},
      {"a negative depth", [](json::Value& v) { v["channels"][1]["delay"]["depth_s"] = -5.0; },
       "channel 2 (Channel 2): delay: depth must be 0..600 s"},
      {"a huge depth", [](json::Value& v) { v["channels"][0]["delay"]["depth_s"] = 1e308; },
       "channel 1 (Channel 1): delay: depth must be 0..600 s"},
      {"a small memory limit", [](json::Value& v) { v["channels"][0]["delay"]["max_memory_mb"] = 100; },
       "channel 1 (Channel 1): delay: memory limit must be at least 256 MB"},
      {"a maintenance range", [](json::Value& v) { v["channels"][0]["delay"]["maintain"]["resync_s"] = 700.0; },
       "channel 1 (Channel 1): delay maintain: resync_s must be 0..600"},
      {"a channel id of 0", [](json::Value& v) { v["channels"][1]["id"] = 0; }, "channels: id must be 1 or more"},
      {"an array for the document", [](json::Value& v) { v = json::Value::array(); },
       "configuration does not parse: invalid type: sequence, expected a JSON object"},
  };
  for (const auto& c : cases) {
    json::Value view = parsed(call("GET", "/api/config", {root_}).body);
    c.edit(view);
    const HttpReply r = put(view);
    EXPECT_EQ(r.status, 400) << c.what;
    // The expected reply is built as JSON and not as a literal, so any escaping the message needs
    // is the same on both sides.
    EXPECT_EQ(r.body, json::Value({{"error", c.error}}).dump()) << c.what;
    EXPECT_EQ(file_bytes(), before) << c.what;
    EXPECT_EQ(controller_->config(), original_) << c.what;
  }
  // A depth in range saves, with the delay's source still to be chosen.
  json::Value view = parsed(call("GET", "/api/config", {root_}).body);
  view["channels"][0]["delay"]["source"] = "";
  // 600 is the top of the range 0..600, so this also shows that the bound itself is accepted.
  view["channels"][0]["delay"]["depth_s"] = 600.0;
  const HttpReply r = put(view);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(on_disk().channels[0].delay.depth_s, 600.0);
}

TEST_F(ConfigRoutes, AStoredDepthTheStartRefusesBlocksNoOtherSave) {
  // The stored document holds a depth an earlier build let through.
  config::Config held = document(true);
  // Channel 1 will hold the bad depth and channel 2 a good one, so the test can tell a value that
  // was already stored from one that a save brings in.
  held.channels = {config::ChannelConfig::make(1), config::ChannelConfig::make(2)};
  held.channels[0].delay.depth_s = 9999;
  add_user(held, "root", "root-pass-1", "admin");
  ASSERT_TRUE(held.save(path()));
  // Loaded from the file and not handed over directly, which shows that loading lets the
  // out-of-range depth through.
  serve(*config::Config::load(path()));
  root_ = session_of("root", "root-pass-1");

  // Three saves follow that leave channel 1's depth alone: the view put back, a rename inside the
  // document and a rename by the channel's own route. Refusing them would leave the user unable to
  // change anything until the depth was mended.
  const std::string view = call("GET", "/api/config", {root_}).body;
  EXPECT_EQ(call("PUT", "/api/config", {root_, kJson}, view).body, R"({"ok":true})");
  json::Value renamed = parsed(view);
  renamed["channels"][1]["name"] = "Two";
  EXPECT_EQ(put(renamed).body, R"({"ok":true})");
  EXPECT_EQ(call("POST", "/api/channels/2/name", {root_, kJson}, R"({"name":"Second"})").body, R"({"ok":true})");
  EXPECT_EQ(on_disk().channels[1].name, "Second");
  EXPECT_EQ(on_disk().channels[0].delay.depth_s, 9999.0);

  // Fetched again because the channel route has renamed channel 2 since. The depth that was
  // tolerated in channel 1 is new in channel 2, so the save is refused, and the message carries
  // the current name, Second.
  json::Value doubled = parsed(call("GET", "/api/config", {root_}).body);
  doubled["channels"][1]["delay"]["depth_s"] = 9999.0;
  const HttpReply refused = put(doubled);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"channel 2 (Second): delay: depth must be 0..600 s"})");

  // Mended, then the history entry that still holds it restored.
  json::Value mended = parsed(call("GET", "/api/config", {root_}).body);
  mended["channels"][0]["delay"]["depth_s"] = 10.0;
  ASSERT_EQ(put(mended).status, 200);
  const json::Value entries = parsed(call("GET", "/api/config/history", {root_}).body)["entries"];
  // One entry for each of the four accepted saves: the view put back, the two renames and the
  // mended depth. The refused document left none. Entry 1 was saved before the mend, whichever end
  // the list starts from.
  ASSERT_EQ(entries.size(), 4u);
  const std::string held_id = entries[1]["id"].get<std::string>();
  // The live depth is 10 by now, so 9999 is a new value for the running document. A restore from
  // history accepts it all the same, where a put of such a value is refused.
  const HttpReply restored = call("POST", "/api/config/restore/" + held_id, {root_});
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(on_disk().channels[0].delay.depth_s, 9999.0);
  EXPECT_EQ(controller_->config().channels[0].delay.depth_s, 9999.0);
}

TEST_F(ConfigRoutes, WhatAReplacementLeavesOutStaysAsItIs) {
  start();
  config::Config live = controller_->config();
  // Switched on so that the loop can see whether the flag survives bodies that do not mention the
  // channels.
  live.channels[0].delay.enabled = true;
  ASSERT_TRUE(controller_->save_config(audit::Actor::system("test"), live));
  const std::string before = config_view(controller_->config()).to_compact();

  // Three ways of leaving things out: no section at all, an `auth` section without members, and
  // one with a single member. That member equals the stored value, so even the last body counts as
  // no change.
  for (const char* body : {"{}", R"({"auth":{}})", R"({"auth":{"session_hours":8.0}})"}) {
    const HttpReply r = call("PUT", "/api/config", {root_, kJson}, body);
    EXPECT_EQ(r.body, R"({"ok":true})") << body;
    // Entry 0 is the newest one. The same index reads "changed: auth" further down, after a later
    // save.
    EXPECT_EQ(test::audited(controller_->audit(), "config.save").at(0).detail, "no change") << body;
    const config::Config file = on_disk();
    EXPECT_TRUE(file.auth.enabled) << body;
    EXPECT_EQ(file.auth.tcp_token, "tcp-token") << body;
    EXPECT_TRUE(file.channels.at(0).delay.enabled) << body;
    EXPECT_EQ(config_view(controller_->config()).to_compact(), before) << body;
    // Access control still in force: no credential, no state.
    EXPECT_EQ(call("GET", "/api/state", {}).status, 401) << body;
  }

  // A section that is sent is taken as sent: members left out of it take
  // their defaults, outside `auth`.
  const HttpReply web = call("PUT", "/api/config", {root_, kJson}, R"({"web":{"enabled":false}})");
  EXPECT_EQ(web.body, R"({"ok":true})");
  // start() stored port 8123 and the body named just `enabled`, so the port falls back to that of
  // a default-built WebConfig.
  EXPECT_EQ(on_disk().web.port, config::WebConfig{}.port);

  // Turning access off takes a document that says so.
  const HttpReply off = call("PUT", "/api/config", {root_, kJson}, R"({"auth":{"enabled":false}})");
  EXPECT_EQ(off.body, R"({"ok":true})");
  EXPECT_EQ(test::audited(controller_->audit(), "config.save").at(0).detail, "changed: auth");
  EXPECT_FALSE(on_disk().auth.enabled);
  // `auth` was sent without its token and the token is still there: this section is merged member
  // by member, while `web` above was replaced.
  EXPECT_EQ(on_disk().auth.tcp_token, "tcp-token");
  // The request that was answered with 401 in the loop now passes without a credential, so the
  // change took effect in the running server and not just in the file.
  EXPECT_EQ(call("GET", "/api/state", {}).status, 200);
}

// The body is neither JSON nor labelled as such. If it were looked at before the role, the answer
// would be a complaint about the content and not a 403.
TEST_F(ConfigRoutes, AnOperatorsReplacementIsRefusedBeforeItsBodyIsRead) {
  start();
  const HttpReply r = call("PUT", "/api/config", {ops_, "Content-Type: text/plain"}, "not a document");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"forbidden","required":"admin"})");
}

TEST_F(ConfigRoutes, HistoryRestoreBackupAndReset) {
  start();
  const HttpReply history = call("GET", "/api/config/history", {root_});
  // start() writes the file directly and not through the server, so the history is still empty
  // here.
  EXPECT_EQ(parsed(history.body),
            (json::Value{{"dir", controller_->config_store().history_dir()}, {"entries", json::Value::array()}}));
  // %2F decodes to a slash, so the id reaches the route as "a/b" and is refused as malformed.
  EXPECT_EQ(call("POST", "/api/config/restore/a%2Fb", {root_}).body, R"({"error":"bad history id"})");

  // The backup, named and saved by curl from its header.
  ASSERT_EQ(::setenv("COMPUTERNAME", "Studio 1.local", 1), 0);
  // A directory of its own, so that the one file found in it afterwards must be the download.
  const std::string downloads = dir_ / "downloads";
  std::filesystem::create_directories(downloads);
  const HttpReply backup = test::curl_download(
      dir_.path().string(), fmt::format("-H '{}' 'http://127.0.0.1:{}/api/config/backup'", root_, port_), downloads);
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(backup.status, 200);
  // The backup contains the user accounts, so caches are told not to keep a copy.
  EXPECT_EQ(backup.header("Cache-Control"), "no-store");
  const std::string disposition = backup.header("Content-Disposition").value_or("");
  // The machine name goes into the file name with its blank and its dot turned into hyphens:
  // "Studio 1.local" becomes "Studio-1-local". The digits after it are a date and a time.
  EXPECT_TRUE(std::regex_match(disposition,
                               std::regex(R"re(attachment; filename="quorvel-backup-Studio-1-local-\d{8}-\d{6}\.json")re")))
      << disposition;
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ("attachment; filename=\"" + saved[0].filename().string() + "\"", disposition);

  // --data-binary sends the file byte for byte, where curl's plain --data would strip line breaks.
  // The content type shows that the route does not insist on JSON.
  const HttpReply restored = curl(fmt::format("-H '{}' -H 'Content-Type: application/octet-stream' --data-binary @{}",
                                              root_, saved[0].string()),
                                  "/api/config/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const json::Value reply = parsed(restored.body);
  EXPECT_EQ(reply["ok"], true);
  // The reply shows the restored configuration in the masked form of the view, although the backup
  // that was sent holds the accounts.
  EXPECT_EQ(reply["config"]["auth"]["users"], json::Value::array());
  EXPECT_EQ(reply["config"]["email"]["password"], "********");
  // Members sorted at every depth, unlike GET /api/config.
  EXPECT_EQ(restored.body, json::to_text(reply, json::Layout::compact));
  const std::string view = call("GET", "/api/config", {root_}).body;
  // The counterpart of the check above: sorting the view's members changes its text, so the two
  // routes really differ in order.
  EXPECT_NE(view, json::to_text(parsed(view), json::Layout::compact));
  EXPECT_EQ(on_disk().auth.users, original_.auth.users);

  // The view is a bare configuration without the version that a backup carries, so it cannot be
  // restored by mistake.
  const HttpReply not_backup = call("POST", "/api/config/restore", {root_, kJson}, view);
  EXPECT_EQ(not_backup.status, 400);
  EXPECT_EQ(not_backup.body, R"j({"error":"not a backup document (no version)"})j");

  // A flag in the query has to be the word `true` or `false`. This refusal comes as plain text,
  // unlike the JSON errors of the other refusals here.
  const HttpReply bad_query = call("POST", "/api/config/reset?keep_local=yes", {root_});
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_EQ(bad_query.body,
            "Failed to deserialize query string: keep_local: provided string was not `true` or `false`");
  EXPECT_EQ(bad_query.header("Content-Type"), "text/plain; charset=utf-8");

  // Without a query the local settings of the file stay.
  const HttpReply reset = call("POST", "/api/config/reset", {root_});
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The port counts as a local setting and stays at 8123, while the mail password is wiped.
  EXPECT_EQ(parsed(reset.body)["config"]["web"]["port"], 8123);
  EXPECT_EQ(controller_->config().web.port, 8123);
  EXPECT_EQ(controller_->config().email.password, "");
  EXPECT_EQ(reset.body, json::to_text(parsed(reset.body), json::Layout::compact));
  // With keep_local off the port goes as well, from 8123 to the factory value 8090.
  const HttpReply factory = call("POST", "/api/config/reset?keep_local=false", {root_});
  ASSERT_EQ(factory.status, 200) << factory.body;
  EXPECT_EQ(controller_->config().web.port, 8090);

  const json::Value entries = parsed(call("GET", "/api/config/history", {root_}).body)["entries"];
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].size(), 6u);  // id, seq, at, actor, origin, bytes
}

TEST_F(ConfigRoutes, RestoresNeverBringBackOrKeepARemovedAccount) {
  start();
  // The backup, taken before anything below: root and ops, no client.
  const HttpReply backup = call("GET", "/api/config/backup", {root_});
  ASSERT_EQ(backup.status, 200);

  // A user made, saved into the history and deleted again.
  const std::string temp = R"({"name":"temp","password":"temp-pass-1","role":"operator"})";
  ASSERT_EQ(call("POST", "/api/users", {root_, kJson}, temp).status, 200);
  // Putting the view back unchanged is what writes the history entry that contains temp. Creating
  // the user writes none, which is why exactly one entry is expected.
  ASSERT_EQ(put(parsed(call("GET", "/api/config", {root_}).body)).status, 200);
  const json::Value entries = parsed(call("GET", "/api/config/history", {root_}).body)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(call("DELETE", "/api/users/temp", {root_}).status, 200);

  const std::string id = entries[0]["id"].get<std::string>();
  // The stored entry still lists temp. The accounts are matched against those that exist now, so
  // temp stays deleted while root and ops remain.
  const HttpReply restored = call("POST", "/api/config/restore/" + id, {root_});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const json::Value users = parsed(call("GET", "/api/users", {root_}).body)["users"];
  ASSERT_EQ(users.size(), 2u) << users.dump();
  EXPECT_EQ(users[0]["name"], "root");
  EXPECT_EQ(users[1]["name"], "ops");
  // An account could be missing from the list and still be able to sign in, so the login itself is
  // tried.
  const HttpReply comeback = call("POST", "/api/auth/login", {kJson}, R"({"name":"temp","password":"temp-pass-1"})");
  EXPECT_EQ(comeback.status, 401) << comeback.body;
  // The restore kept ops, and the session opened before it must go on working.
  EXPECT_EQ(call("GET", "/api/state", {ops_}).status, 200);

  // A client with a token, which the backup does not know.
  const json::Value client =
      parsed(call("POST", "/api/clients", {root_, kJson}, R"({"label":"robot","role":"operator"})").body);
  const HttpReply token =
      call("POST", "/oauth/token", {"Content-Type: application/x-www-form-urlencoded"},
           fmt::format("grant_type=client_credentials&client_id={}&client_secret={}",
                       client["id"].get<std::string>(), client["secret"].get<std::string>()));
  ASSERT_EQ(token.status, 200) << token.body;
  const std::string bearer = "Authorization: Bearer " + parsed(token.body)["access_token"].get<std::string>();
  // Shows that the token works before the restore, so that the 401 further down can be put down to
  // the restore.
  EXPECT_EQ(call("GET", "/api/state", {bearer}).status, 200);

  // The backup without ops: ops is signed out at once, and so is the robot.
  json::Value document = parsed(backup.body);
  json::Value& listed = document["config"]["auth"]["users"];
  ASSERT_EQ(listed.size(), 2u);
  // Users are kept in the order they were added, so index 1 is ops.
  listed.erase(1);
  // Here the uploaded backup decides who remains. Root is in it and keeps both account and
  // session. Ops was taken out, and the client was created after the backup, so the credentials of
  // both stop working.
  const HttpReply replaced = call("POST", "/api/config/restore", {root_}, document.dump());
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(call("GET", "/api/state", {ops_}).status, 401);
  EXPECT_EQ(call("GET", "/api/state", {bearer}).status, 401);
  EXPECT_EQ(call("GET", "/api/state", {root_}).status, 200);
  EXPECT_EQ(on_disk().auth.users.size(), 1u);
}

}  // namespace
}  // namespace quorvel::web
