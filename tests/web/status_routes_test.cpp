// The status documents over HTTP, from the in-process server on loopback.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "ndi/ndi.hpp"
#include "support/web_fixture.hpp"
#include "web/status_docs.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;

// Tests here call serve() with a configuration first, then send requests with call() and read the
// answers through body_of().
class StatusRoutesTest : public test::WebTest {
 protected:
  // Channels that stay stopped, with the given ids.
  static config::Config channels(std::initializer_list<std::uint32_t> ids, bool auth_enabled = false) {
    config::Config d = document(auth_enabled);
    // Drops the channels that document() supplies, so the server has exactly the ids asked for, in
    // the given order.
    d.channels.clear();
    for (auto id : ids) d.channels.push_back(config::ChannelConfig::make(id));
    return d;
  }

  // A body that is not JSON is recorded as a failure, but the test goes on with a null value.
  // ASSERT macros return without a value, so they cannot be used in a function that returns one.
  json::Value body_of(const test::HttpReply& reply) {
    auto value = json::parse(reply.body);
    EXPECT_TRUE(value) << reply.body;
    return value ? *value : json::Value();
  }
};

TEST_F(StatusRoutesTest, TheStateDocumentReadsNoQuery) {
  serve(channels({1, 2, 3}));
  const auto plain = call("GET", "/api/state");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-type"), "application/json");
  const auto asked = call("GET", "/api/state?channel=2");
  ASSERT_EQ(asked.status, 200);
  // Comparing byte for byte works because the channels stay stopped. A field that changes between
  // two requests would break this check.
  EXPECT_EQ(asked.body, plain.body);
  const json::Value doc = body_of(plain);
  EXPECT_EQ(doc["channels"].size(), 3u);
  EXPECT_EQ(doc["delay"], doc["channels"][0]["delay"]);
  EXPECT_TRUE(plain.body.starts_with("{\"alarms\":"));
}

TEST_F(StatusRoutesTest, ThePanelOfTheChannelAsked) {
  serve(channels({1, 2, 3}));
  // A channel can be named in the path, in the query or not at all, which means channel 1 here. A
  // valid number without a channel gives 404; text that is not a number, or 0, gives 400. Path and
  // query must give the same message.
  const struct {
    const char* target;
    int status;
    std::uint32_t channel;  // when 200
    const char* error;      // otherwise
  } cases[] = {
      {"/api/panel/state", 200, 1, ""},
      {"/api/channels/3/panel/state", 200, 3, ""},
      {"/api/panel/state?channel=3", 200, 3, ""},
      {"/api/channels/7/panel/state", 404, 0, "no channel 7 — this process has 1, 2, 3"},
      {"/api/panel/state?channel=7", 404, 0, "no channel 7 — this process has 1, 2, 3"},
      {"/api/channels/abc/panel/state", 400, 0, "channel must be a number 1 or more, not \"abc\""},
      {"/api/channels/0/panel/state", 400, 0, "channel must be a number 1 or more, not \"0\""},
      {"/api/panel/state?channel=abc", 400, 0, "channel must be a number 1 or more, not \"abc\""},
  };
  for (const auto& c : cases) {
    const auto reply = call("GET", c.target);
    // Stops at the first wrong status, because the body of an error has none of the keys read
    // below.
    ASSERT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    const json::Value doc = body_of(reply);
    if (c.status == 200) {
      EXPECT_EQ(doc["channel"], c.channel) << c.target;
      EXPECT_TRUE(doc["lock"].is_null());
      EXPECT_TRUE(doc["lock_principal"].is_null());
    } else {
      // Whole-object equality: an error body carries the message and nothing else.
      EXPECT_EQ(doc, (json::Value{{"error", c.error}})) << c.target;
    }
  }
}

// The ids in the message follow the served configuration: "1, 2" here, "1, 2, 3" in the test
// above.
TEST_F(StatusRoutesTest, ThePanelOfAProcessWithTwoChannels) {
  serve(channels({1, 2}));
  const auto reply = call("GET", "/api/channels/7/panel/state");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":\"no channel 7 — this process has 1, 2\"}");
}

TEST_F(StatusRoutesTest, TheOtherDocuments) {
  serve(channels({1, 2}));
  const struct {
    const char* target;
    std::vector<std::string> keys;
  } cases[] = {
      {"/api/channels", {"capacity", "channels"}},
      {"/api/gpio", {"actions", "inputs", "lamps", "outputs", "status"}},
      {"/api/alarms", {"active", "enabled", "recent", "summary"}},
  };
  for (const auto& c : cases) {
    const auto reply = call("GET", c.target);
    ASSERT_EQ(reply.status, 200) << c.target;
    std::vector<std::string> keys;
    // The body needs a name: items() refers to the value it is called on, so looping over a
    // temporary would read a destroyed object.
    const json::Value body = body_of(reply);
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.target;
  }
  const json::Value gpio = body_of(call("GET", "/api/gpio"));
  EXPECT_EQ(gpio["actions"], "build|dump|dumpall|rollout|cough|enable|disable|lock|unlock");
  EXPECT_EQ(gpio["status"]["enabled"], false);
  // Checked apart from the table, by role and by the presence of some keys, since the instance
  // name depends on the machine.
  const json::Value redundancy = body_of(call("GET", "/api/redundancy"));
  EXPECT_EQ(redundancy["role"], "standalone");
  EXPECT_TRUE(redundancy.contains("instance"));
  EXPECT_TRUE(redundancy["watchdog"].contains("stall_s"));
  EXPECT_FALSE(redundancy["watchdog"].contains("check_s"));
}

TEST_F(StatusRoutesTest, EachDocumentItsRole) {
  config::Config d = channels({1}, true);
  // The account has to be in the configuration before serve() is called with it.
  add_user(d, "vera", "viewer-password-1", "viewer");
  serve(d);
  const std::string viewer = session_of("vera", "viewer-password-1");
  for (const char* target : {"/api/state", "/api/channels", "/api/redundancy", "/api/alarms"}) {
    // The same request is sent twice: without a session it gives 401, with the viewer's session
    // 200.
    EXPECT_EQ(call("GET", target).status, 401) << target;
    EXPECT_EQ(call("GET", target, {viewer}).status, 200) << target;
  }
  // The viewer is known here but lacks the role, so the answer is 403 instead of 401 and names the
  // role required. "/api/sources" is refused as well, so its result does not depend on an NDI
  // runtime.
  for (const char* target : {"/api/gpio", "/api/panel/state", "/api/channels/1/panel/state", "/api/sources"}) {
    const auto reply = call("GET", target, {viewer});
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, "{\"error\":\"forbidden\",\"required\":\"operator\"}") << target;
  }
}

TEST_F(StatusRoutesTest, SourcesWithTheStandInRuntime) {
  serve(channels({1}));
  if (!controller_->ndi_runtime()) GTEST_SKIP() << "run through ctest, which points the process at the stand-in runtime";
  const auto started = std::chrono::steady_clock::now();
  const auto reply = call("GET", "/api/sources");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value doc = body_of(reply);
  ASSERT_TRUE(doc["sources"].is_array());
  // The whole discovery time. Other processes of this user may offer
  // sources of their own; this one offers none.
  EXPECT_GE(took, 2400ms);
  // The exact text can be compared only when no other process offers a source.
  if (doc["sources"].empty()) {
    EXPECT_EQ(reply.body, "{\"sources\":[]}");
  }
}

TEST_F(StatusRoutesTest, SourcesWithoutTheRuntime) {
  // Each test runs in a process of its own: this one never loads the runtime.
  ::unsetenv("NDI_RUNTIME_DIR_V6");
  ::unsetenv("NDI_RUNTIME_DIR_V5");
  // This has to run after the variables are cleared and before serve(), so that a runtime loaded
  // all the same leads to a skip and not to a failure.
  if (ndi::Ndi::load()) GTEST_SKIP() << "the runtime is loaded in this process already";
  serve(channels({1}));
  ASSERT_TRUE(controller_->ndi_error());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = call("GET", "/api/sources");
  // No discovery wait: one would take all of its 2.5 s, however quick the
  // machine (the stand-in runtime's test shows the wait).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSourcesWaitMs));
  EXPECT_EQ(reply.status, 503);
  // The route passes on the controller's own load error, so clients see the same text as in
  // "ndi_error" of the state document.
  EXPECT_EQ(body_of(reply), (json::Value{{"error", *controller_->ndi_error()}}));
}

}  // namespace
}  // namespace quorvel::web
