/*
 * Carries out the operator's actions on alarms, test messages, redundancy, blocks and the
 * watchdog. Input readers give either a value or a finished refusal, which `refused` picks out and
 * the handler returns at once. Test messages, takeover, rejoin and the block switches then run
 * inside `guarded`, which turns an exception into text, and `answer` makes that text an error
 * reply. `alarm_action` and `block_switch` each build the handlers for a pair of routes that
 * differ in one captured value.
 */
#include "web/routes.hpp"

#include <charconv>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "alarms/email.hpp"
#include "alarms/webhook.hpp"
#include "components/redundancy_backup.hpp"
#include "components/watchdog.hpp"
#include "config/notify_addresses.hpp"
#include "control/controller.hpp"
#include "web/guard.hpp"
#include "web/caller.hpp"

namespace quorvel::web {

namespace {

using controller::Controller;

// The caller's acting actor, or the 401 of a request without one.
std::variant<audit::Actor, Reply> actor_of(const Request& request) {
  auto caller = caller_of(request);
  if (const Reply* r = refused(caller)) return *r;
  return std::get<auth::Principal>(caller).actor();
}

// Blocking work: an abnormal end becomes its text.
template <class F>
std::variant<Reply, std::string> guarded(F&& work) {
  // Only exceptions become text. A refusal that `work` returns as a `Reply` passes through
  // unchanged, with its own status.
  try {
    return std::forward<F>(work)();
  } catch (const std::exception& e) {
    return fmt::format("the task failed: {}", e.what());
  } catch (...) {
    return std::string("the task failed");
  }
}

// `failed_status` applies to the text of an exception alone. In the e-mail test, a failed delivery
// keeps its 502 while a thrown error becomes 500.
Reply answer(std::variant<Reply, std::string> done, std::uint16_t failed_status) {
  if (auto* r = std::get_if<Reply>(&done)) return std::move(*r);
  return json_reply(failed_status, json::Value{{"error", std::get<std::string>(done)}});
}

// ---- Alarms ----

// The `{id}` segment as an unsigned 64-bit number, or the path reader's 400.
std::variant<std::uint64_t, Reply> alarm_id(const Request& request) {
  auto text = segment_text(request, "id");
  if (const Reply* r = refused(text)) return *r;
  const std::string& s = std::get<std::string>(text);
  std::uint64_t id = 0;
  // The whole segment has to be digits: `12x` stops at the `x` and is refused, as are a sign, a
  // blank and 18446744073709551616, which is one past the largest value.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
    return text_reply(400, fmt::format("Invalid URL: cannot parse `{}` to an unsigned 64-bit number", s));
  }
  return id;
}

// The member to call is captured by value, since the handler outlives this function. Its `false`
// is reported as a 404 for an alarm that is not active.
Handler alarm_action(bool (alarms::AlarmCenter::*act)(std::uint64_t)) {
  return [act](const Request& request) -> Reply {
    const auto id = alarm_id(request);
    if (const Reply* r = refused(id)) return *r;
    const std::uint64_t n = std::get<std::uint64_t>(id);
    if ((request.controller->alarm_centre().*act)(n)) return success();
    return json_reply(404, json::Value{{"error", fmt::format("alarm {} is not active", n)}});
  };
}

Reply alarms_test_email(const Request& request) {
  // A copy, so the sending works with one state of the settings even if they are changed
  // meanwhile.
  const config::EmailConfig email = request.controller->config().email;
  return answer(guarded([&]() -> Reply {
                  auto sent = alarms::send_test_email(email);
                  if (!sent) return json_reply(502, json::Value{{"error", sent.error().full()}});
                  return json_reply(200, json::Value{{"ok", true}, {"recipients", *sent}});
                }),
                500);
}

Reply alarms_test_webhook(const Request& request) {
  const config::WebhooksConfig webhooks = request.controller->config().webhooks;
  // Without this test an empty list would leave `failures` empty below and be answered as a
  // success with `sent` 0.
  if (alarms::webhook_urls(webhooks.urls).empty()) {
    return json_reply(400, json::Value{{"error", "no webhook URLs configured"}});
  }
  return answer(guarded([&]() -> Reply {
                  // One failed address does not hide the others: with three URLs and one failure
                  // the reply is 502, `sent` is 2 and the error holds that URL's text.
                  std::size_t sent = 0;
                  std::vector<std::string> failures;
                  for (const auto& [url, result] : alarms::send_test_webhook(webhooks)) {
                    if (result) {
                      ++sent;
                    } else {
                      failures.push_back(fmt::format("{}: {}", url, result.error().full()));
                    }
                  }
                  if (failures.empty()) return json_reply(200, json::Value{{"ok", true}, {"sent", sent}});
                  return json_reply(502,
                                    json::Value{{"error", fmt::format("{}", fmt::join(failures, "; "))}, {"sent", sent}});
                }),
                500);
}

// ---- Redundancy ----

Reply redundancy_takeover(const Request& request) {
  // The caller is settled before the guarded work, so a 401 goes out as it is. `actor` points into
  // `who`, which stays alive because `guarded` finishes the work before it returns.
  const auto who = actor_of(request);
  if (const Reply* r = refused(who)) return *r;
  const audit::Actor& actor = std::get<audit::Actor>(who);
  Controller& c = *request.controller;
  return answer(guarded([&] { return outcome(redundancy::takeover(c, actor, false)); }), 400);
}

Reply redundancy_rejoin(const Request& request) {
  const auto who = actor_of(request);
  if (const Reply* r = refused(who)) return *r;
  const audit::Actor& actor = std::get<audit::Actor>(who);
  Controller& c = *request.controller;
  return answer(guarded([&] { return outcome(redundancy::rejoin(c, actor)); }), 400);
}

// ---- Blocks ----

Handler block_switch(bool enabled) {
  // Channel, block and caller are read in that order, and the first refusal is the reply.
  // `enabled` is captured by value and is all that sets the two routes apart.
  return [enabled](const Request& request) -> Reply {
    const auto ch = channel_of(request);
    if (const Reply* r = refused(ch)) return *r;
    const auto blk = block_of(request);
    if (const Reply* r = refused(blk)) return *r;
    const std::uint32_t id = std::get<Ch>(ch).id;
    const std::string block = std::get<Blk>(blk).name;
    const auto who = actor_of(request);
    if (const Reply* r = refused(who)) return *r;
    const audit::Actor& actor = std::get<audit::Actor>(who);
    Controller& c = *request.controller;
    return answer(guarded([&] { return not_found_or(c.set_block_enabled(actor, id, block, enabled)); }), 400);
  };
}

// Calls the controller directly and runs on a worker, unlike the block switches, which go through
// `guarded` on the pool.
Reply reset_stats(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto blk = block_of(request);
  if (const Reply* r = refused(blk)) return *r;
  const auto who = actor_of(request);
  if (const Reply* r = refused(who)) return *r;
  return not_found_or(
      request.controller->reset_stats(std::get<audit::Actor>(who), std::get<Ch>(ch).id, std::get<Blk>(blk).name));
}

Reply watchdog_test(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto blk = block_of(request);
  if (const Reply* r = refused(blk)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  const std::string& block = std::get<Blk>(blk).name;
  const auto who = actor_of(request);
  if (const Reply* r = refused(who)) return *r;
  Controller& c = *request.controller;
  if (!c.config().watchdog.enabled) {
    return json_reply(400, json::Value{{"error", "the watchdog is not enabled (watchdog.enabled)"}});
  }
  // Comes before the running test so that an unknown channel gets its own reply and not the one
  // about a stopped block.
  if (auto found = c.channel(id); !found) return missing_channel_or_refusal(found.error());
  if (!c.block_running(id, block)) {
    return json_reply(400, json::Value{{"error", fmt::format("the {} block on channel {} is not running", block, id)}});
  }
  // The audit entry below is written only once the request has been queued, so the log holds no
  // test that was refused. The reply too promises only the next tick, not a finished test.
  if (auto queued = watchdog::request_test(id, block); !queued) return refusal(queued.error());
  c.audit().write_ch(std::get<audit::Actor>(who), id, "watchdog.test", block);
  return json_reply(200, json::Value{
                             {"note", fmt::format("the watchdog will treat channel {}'s {} as stalled on its next tick",
                                                  id, block)},
                             {"ok", true},
                         });
}

}  // namespace

// The pool rows are exactly those whose handlers use `guarded`; the rest run on a worker. The flag
// before the runner is true just where the handler reads a channel with `channel_of`, so a new
// block route needs it as well.
Routes action_routes() {
  constexpr auto post = Method::post;
  constexpr auto op = Group::operator_;
  constexpr auto admin = Group::admin;
  constexpr auto pool = Runs::pool;
  constexpr auto worker = Runs::worker;
  return {
      Route(post, "/api/{block}/enable", op, block_switch(true), true, pool),
      Route(post, "/api/{block}/disable", op, block_switch(false), true, pool),
      Route(post, "/api/{block}/reset", op, reset_stats, true, worker),
      Route(post, "/api/alarms/{id}/ack", op, alarm_action(&alarms::AlarmCenter::ack), false, worker),
      Route(post, "/api/alarms/{id}/dismiss", op, alarm_action(&alarms::AlarmCenter::dismiss), false, worker),
      Route(post, "/api/alarms/test-email", admin, alarms_test_email, false, pool),
      Route(post, "/api/alarms/test-webhook", admin, alarms_test_webhook, false, pool),
      Route(post, "/api/redundancy/takeover", admin, redundancy_takeover, false, pool),
      Route(post, "/api/redundancy/rejoin", admin, redundancy_rejoin, false, pool),
      Route(post, "/api/watchdog/test/{block}", admin, watchdog_test, true, worker),
  };
}

}  // namespace quorvel::web
