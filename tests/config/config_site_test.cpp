// The process-wide sections of the document: web, TCP, process, clock,
// watchdog, logging, audit, store, NDI network, redundancy and access.
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "config/config.hpp"

namespace quorvel::config {
namespace {

// Gives a record's single-line text, with keys in the order the record declares them. The tests
// compare this text as a whole, so a moved key, a renamed key or a changed default shows up as a
// mismatch.
template <class T>
std::string compact(const T& v) {
  return record::to_text(v, json::Layout::compact);
}

// Takes text through the JSON parser and then the record reader, without the root document's
// migration. The parser's result is unwrapped unchecked, so `text` must be valid JSON; the errors
// a test sees here come from the record reader alone.
template <class T>
result::Result<T> read(const std::string& text) {
  return record::from_value<T>(json::parse(text).value());
}

TEST(SiteRecords, DefaultsInDeclaredOrder) {
  const Config c;
  // Each `want` is the exact text, so it also fixes the number style: a float keeps its point
  // (5.0) while an integer has none (10). The redundancy text needs the raw-string delimiter `x`,
  // because the bracket and quote that end its name suffix would close a plain raw string.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {compact(c.web), R"({"enabled":true,"bind":"0.0.0.0","port":8090})"},
      {compact(c.tcp), R"({"enabled":true,"bind":"0.0.0.0","port":9350,"allow_list":""})"},
      {compact(c.process), R"({"priority":"high","max_memory_mb":0})"},
      {compact(c.clock), R"({"reference":"monotonic","lock_output":false})"},
      {compact(c.watchdog),
       R"({"enabled":false,"check_s":1.0,"stall_s":10.0,"backoff_s":5.0,"max_restarts_per_hour":6})"},
      {compact(c.logging),
       R"({"file":true,"dir":"","level":"info","max_mb":10,"keep":10,"stats_interval_s":10.0})"},
      {compact(c.audit), R"({"keep_months":12})"},
      {compact(c.store), R"({"history_keep":50})"},
      {compact(c.ndi_network),
       R"({"discovery":"","recv_groups":"","send_groups":"","extra_ips":"","adapters":"",)"
       R"("rudp_send":null,"rudp_recv":null,"tcp_send":null,"tcp_recv":null,"unicast_send":null,)"
       R"("unicast_recv":null,"multicast_send":null,"multicast_recv":null,"multicast_ttl":null,)"
       R"("multicast_netmask":"","multicast_netprefix":"","multicast_recv_subnets":"","advanced":""})"},
      {compact(c.redundancy),
       R"({"role":"standalone","primary_url":"","token":"","poll_s":5.0,"takeover_after_s":30.0,)"
       R"x("grace_days":0.0,"suppress_external_outputs":true,"ndi_name_suffix":" (Backup)","instance_name":""})x"},
      {compact(c.auth),
       R"({"enabled":false,"session_hours":8.0,"users":[],"api_clients":[],"tcp_token":"",)"
       R"("oidc":{"enabled":false,"issuer":"","client_id":"","client_secret":"","role_claim":"groups"}})"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

TEST(SiteRecords, EmptyObjectsReadAsDefaults) {
  EXPECT_EQ(read<WebConfig>("{}").value(), WebConfig{});
  EXPECT_EQ(read<RedundancyConfig>("{}").value(), RedundancyConfig{});
  EXPECT_EQ(read<AuthConfig>(R"({"oidc": {}})").value(), AuthConfig{});
  // For an optional field an explicit null means the same as leaving the key out: both read as
  // unset.
  EXPECT_EQ(read<NdiNetworkConfig>(R"({"rudp_send": null, "multicast_ttl": null})").value(),
            NdiNetworkConfig{});
}

TEST(SiteRecords, PositionalForms) {
  // A record may also be given as an array, its fields filled in declared order. Three elements
  // set role, primary_url and token; the fields after them keep their defaults, hence poll_s 5.0.
  auto red = read<RedundancyConfig>(R"(["backup", "http://10.0.0.1:8090", "s3cret"])");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->role, "backup");
  EXPECT_EQ(red->primary_url, "http://10.0.0.1:8090");
  EXPECT_EQ(red->token, "s3cret");
  EXPECT_EQ(red->poll_s, 5.0);
  EXPECT_EQ(red->ndi_name_suffix, " (Backup)");

  EXPECT_EQ(read<AuditConfig>("[6]")->keep_months, 6u);
  // AuditConfig has one field, so a second element is an error, whereas an unknown key in the
  // object form is ignored.
  EXPECT_EQ(read<AuditConfig>("[6, 7]").error().text(),
            "invalid length 2, expected fewer elements in array");

  auto user = read<UserRec>(R"(["ops", "", "operator", true])");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->role, "operator");
  EXPECT_TRUE(user->must_change_password);
}

TEST(SiteRecords, IntegersFloatsAndOptionals) {
  // A float field accepts an integer, and the writer puts it back as a float: 12 goes in and 12.0
  // comes out.
  auto auth = read<AuthConfig>(R"({"session_hours": 12})");
  ASSERT_TRUE(auth);
  EXPECT_NE(compact(*auth).find("\"session_hours\":12.0,"), std::string::npos);

  auto ndi = read<NdiNetworkConfig>(R"({"rudp_send": false, "multicast_ttl": 4})");
  ASSERT_TRUE(ndi);
  // An optional set to false must stay apart from one that is unset, which the writer stores as
  // null.
  EXPECT_EQ(ndi->rudp_send, std::optional<bool>(false));
  EXPECT_EQ(ndi->multicast_ttl, std::optional<std::uint32_t>(4));
  EXPECT_FALSE(read<NdiNetworkConfig>(R"({"multicast_ttl": -1})"));

  // An integer field refuses floats even when they are whole, so 10.0 fails where 10 reads.
  // 4294967296 is 2^32, one more than a u32 can hold, and is reported as a bad value, not as a bad
  // type.
  const struct {
    const char* doc;
    const char* error;
  } errors[] = {
      {R"({"max_mb": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"max_mb": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"max_mb": 10.0})", "invalid type: floating point `10.0`, expected u32"},
      {R"({"keep": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"dir": null})", "invalid type: null, expected a string"},
      {R"(null)", "invalid type: null, expected struct LoggingConfig"},
  };
  for (const auto& e : errors) EXPECT_EQ(read<LoggingConfig>(e.doc).error().text(), e.error) << e.doc;
  EXPECT_EQ(read<LoggingConfig>(R"({"max_mb": 10})")->max_mb, 10u);
}

TEST(SiteRecords, UnknownKeysAreNotKept) {
  // A plain password under a key the record does not know is dropped.
  auto u = read<UserRec>(R"({"name": "a", "password": "hunter2"})");
  ASSERT_TRUE(u);
  EXPECT_EQ(compact(*u).find("hunter2"), std::string::npos);
}

TEST(ClockReference, Reading) {
  const struct {
    const char* doc;
    const char* result;  // the name read, or the error text
  } cases[] = {
      {R"("system")", "system"},
      {R"("monotonic")", "monotonic"},
      {R"({"system": null})", "system"},
      {R"("System")", "unknown variant `System`, expected `monotonic` or `system`"},
      {R"({"utc": null})", "unknown variant `utc`, expected `monotonic` or `system`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"system": null, "monotonic": null})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"({"system": 1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& c : cases) {
    // Each `doc` is pasted in as the value of `reference`, giving for example {"reference":
    // {"utc": null}}. The word may come bare or as the single key of a map whose value is null,
    // and its case must match.
    auto cfg = read<ClockConfig>(std::string(R"({"reference": )") + c.doc + "}");
    const std::string got = cfg ? clock::name(cfg->reference) : cfg.error().text();
    EXPECT_EQ(got, c.result) << c.doc;
  }
  ClockConfig sys;
  sys.reference = clock::Reference::system;
  EXPECT_EQ(compact(sys), R"({"reference":"system","lock_output":false})");
}

}  // namespace
}  // namespace quorvel::config
