/*
 * Serves the operator and administrator commands: engine starts and stops, delay commands, the
 * delay lock, cues, settings and the channel list. A handler reads what it needs from the request,
 * returns the first refusal, and only then has the controller act and turns the result into a
 * reply. Factories such as block_call and query_command build handlers that differ only in the
 * call or command they carry. Controller calls made through task() have their exceptions turned
 * into error results. The caller's principal is taken as present, so these handlers must stay
 * behind a group guard.
 */
#include "web/routes.hpp"

#include <cassert>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/record.hpp"
#include "control/controller.hpp"
#include "web/body.hpp"
#include "web/channel_queries.hpp"
#include "web/guard.hpp"
#include "web/query.hpp"

namespace quorvel::web {

namespace {

using controller::Controller;
using C = delay::Cmd;

// ---- The steps every handler takes ----

// Behind the role guard a request always carries its caller.
const auth::Principal& caller(const Request& request) {
  // Precondition: the route's group has a guard that sets the principal. The assert checks this
  // only in builds without NDEBUG. The reference returned points into the request.
  assert(request.who.principal.has_value());
  return *request.who.principal;
}

audit::Actor actor_of(const Request& request) { return caller(request).actor(); }

Controller& controller_of(const Request& request) { return *request.controller; }

template <class Q>
std::variant<Q, Reply> query_of(const Request& request) {
  // The null pointer carries only the type Q, by which overload resolution finds the table. A new
  // query record therefore needs its own query_table overload.
  return read_query(request, query_table(static_cast<const Q*>(nullptr)));
}

// An optional body: a request without a Content-Type header has none,
// whatever bytes it sent; any other is read as R.
template <class R>
std::variant<R, Reply> optional_body(const Request& request) {
  // With the header present even an empty body is read, and refused: 415 when the type is not
  // JSON, else 400, since empty text is not JSON.
  if (!request.header("Content-Type")) return R{};
  return read_body<R>(request);
}

// A controller call that writes files or starts and stops engines, on the
// pool: an abnormal end becomes the failure text.
template <class T, class F>
result::Result<T> task(F&& work) {
  try {
    // An error that work returns passes through unchanged; only exceptions are converted below.
    return std::forward<F>(work)();
  } catch (const std::exception& e) {
    // An exception saying "disk full" becomes "the task failed: disk full".
    return result::Error(fmt::format("the task failed: {}", e.what()));
  } catch (...) {
    return result::Error("the task failed");
  }
}

// Spares callers from naming task<void>. The work is done before this returns, which is why the
// handlers' lambdas can capture their locals by reference.
result::Status task_status(const std::function<result::Status()>& work) { return task<void>(work); }

// ---- Blocks ----

using BlockCall = result::Status (Controller::*)(const audit::Actor&, std::uint32_t);
using StopCall = void (Controller::*)(const audit::Actor&, std::uint32_t);

// A start, or the delay's stop: the controller's result, channel-aware.
Handler block_call(BlockCall call) {
  // The member pointer is captured by value, because the handler runs after block_call has
  // returned.
  return [call](const Request& request) -> Reply {
    const auto ch = channel_of(request);
    // refused gives the reply the variant holds, or null. Each std::get further down relies on
    // this early return, since it throws when the variant holds the other alternative.
    if (const Reply* r = refused(ch)) return *r;
    const std::uint32_t id = std::get<Ch>(ch).id;
    const audit::Actor actor = actor_of(request);
    Controller& c = controller_of(request);
    // For /api/encoder/start this is c.start_encoder(actor, id), with the member pointer standing
    // in for the name.
    return not_found_or(task_status([&] { return (c.*call)(actor, id); }));
  };
}

// The encoder's and decoder's stops report nothing: the lookup gives a
// missing channel its 404, and a stop that ended abnormally answers 400.
Handler block_stop(StopCall call) {
  return [call](const Request& request) -> Reply {
    const auto ch = channel_of(request);
    if (const Reply* r = refused(ch)) return *r;
    const std::uint32_t id = std::get<Ch>(ch).id;
    Controller& c = controller_of(request);
    // The lookup has to precede the stop, whose void return could not tell a missing channel from
    // a stopped one. When it fails, the stop is not called.
    if (auto found = c.channel(id); !found) return missing_channel_or_refusal(found.error());
    const audit::Actor actor = actor_of(request);
    return outcome(task_status([&] {
      (c.*call)(actor, id);
      // Reached only when the stop returned normally; an exception skips this line and task_status
      // makes the error from it.
      return result::ok();
    }));
  };
}

// ---- Delay commands ----

Reply send_command(const Request& request, std::uint32_t id, delay::Cmd cmd) {
  // The shared last step of the single-command routes, taken once the channel is known. The
  // command is a by-value parameter, so it can be moved on without touching a caller's copy.
  return not_found_or(controller_of(request).delay_command(actor_of(request), id, std::move(cmd)));
}

// A command fixed by its route; any query but the channel is ignored.
Handler fixed_command(delay::Cmd cmd) {
  return [cmd](const Request& request) -> Reply {
    const auto ch = channel_of(request);
    if (const Reply* r = refused(ch)) return *r;
    // cmd is const inside this lambda, so each request sends a copy and the stored command stays
    // whole for the next one.
    return send_command(request, std::get<Ch>(ch).id, cmd);
  };
}

// A command made from the query record Q, or the maker's refusal.
template <class Q>
Handler query_command(std::function<std::variant<delay::Cmd, Reply>(const Q&)> make) {
  return [make = std::move(make)](const Request& request) -> Reply {
    const auto ch = channel_of(request);
    if (const Reply* r = refused(ch)) return *r;
    const auto query = query_of<Q>(request);
    if (const Reply* r = refused(query)) return *r;
    // Runs only after the channel and the query were both accepted. A refusal from it, such as a
    // depth without seconds, means that no command was sent.
    auto cmd = make(std::get<Q>(query));
    if (const Reply* r = refused(cmd)) return *r;
    return send_command(request, std::get<Ch>(ch).id, std::move(std::get<delay::Cmd>(cmd)));
  };
}

// The key's state when given; else a press and, once that was taken, the
// release (a momentary cough).
Reply delay_cough(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto query = query_of<CoughQ>(request);
  if (const Reply* r = refused(query)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  // The condition asks whether a state was given, not whether it is true: "down=false" enters this
  // branch and sends a release, and only a query with neither key goes on to the momentary pair.
  if (const auto state = cough_state(std::get<CoughQ>(query))) return send_command(request, id, {C::Cough{*state}});
  Controller& c = controller_of(request);
  const audit::Actor actor = actor_of(request);
  // After a refused press no release is sent, and the reply carries the press's error.
  if (result::Status pressed = c.delay_command(actor, id, {C::Cough{true}}); !pressed) return not_found_or(pressed);
  return not_found_or(c.delay_command(actor, id, {C::Cough{false}}));
}

// ---- Lock ----

Reply delay_lock(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto body = optional_body<LockBody>(request);
  if (const Reply* r = refused(body)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  // Without a body both texts are empty. The reference points into body, which lives until the
  // handler returns.
  const LockBody& wanted = std::get<LockBody>(body);
  auto taken = controller_of(request).lock_delay(actor_of(request), id, wanted.holder, wanted.note);
  if (!taken) return missing_channel_or_refusal(taken.error());
  return json_reply(200, json::Value{{"channel", id}, {"lock", record::to_value(*taken)}, {"ok", true}});
}

Reply delay_unlock(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto query = query_of<ForceQ>(request);
  if (const Reply* r = refused(query)) return *r;
  // False unless the query sets it. Whether a plain unlock may release the lock is left to
  // unlock_delay; this handler rules only on the forced one.
  const bool force = std::get<ForceQ>(query).force;
  // Forcing is an administrator's, even over the caller's own lock.
  if (force && caller(request).role < auth::Role::admin) return forbidden(auth::Role::admin);
  const std::uint32_t id = std::get<Ch>(ch).id;
  auto released = controller_of(request).unlock_delay(actor_of(request), id, force);
  if (!released) return missing_channel_or_refusal(released.error());
  return json_reply(200, json::Value{{"channel", id}, {"ok", true}, {"was", record::to_value(*released)}});
}

// ---- Cues and data ----

Reply scte_cue(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto query = query_of<CueQ>(request);
  if (const Reply* r = refused(query)) return *r;
  const CueQ& cue = std::get<CueQ>(query);
  // The word is resolved before the other keys are used, so an unknown type is refused whatever
  // else the cue holds. "OUT" is unknown too, as the match is case-sensitive.
  const auto kind = cue_kind(cue.type);
  if (!kind) return refusal(result::Error(std::string(kCueTypeRefused)));

  const std::uint32_t id = std::get<Ch>(ch).id;
  Controller& c = controller_of(request);
  // Both sorts of cue end here, which keeps their replies alike: a missing channel or a refusal on
  // error, else the text the controller returned.
  const auto answer = [](const result::Result<std::string>& inserted) -> Reply {
    if (!inserted) return missing_channel_or_refusal(inserted.error());
    return json_reply(200, json::Value{{"cue", *inserted}, {"ok", true}});
  };
  // "type=in_now" takes this branch with end_immediate; "type=time_signal" has no splice type and
  // falls through.
  if (kind->splice) return answer(c.insert_cue(actor_of(request), id, splice_request(cue, *kind->splice)));
  // seg_type is checked only on this path, so a splice with an unknown seg_type is still inserted.
  const auto signal = time_signal(cue);
  if (const Reply* r = refused(signal)) return *r;
  const scte::Signal& s = std::get<scte::Signal>(signal);
  // Built from the iterator pair, so a zero byte inside the UPID does not cut it short.
  const std::string upid(s.upid.begin(), s.upid.end());
  return answer(c.insert_time_signal(actor_of(request), id, s.segmentation, upid, s.pre_roll_ms));
}

Reply data_send(const Request& request) {
  // The one operator handler that reads no channel; the request names a data sender instead.
  const auto query = query_of<SendQ>(request);
  if (const Reply* r = refused(query)) return *r;
  const SendQ& send = std::get<SendQ>(query);
  return outcome(controller_of(request).send_data(actor_of(request), send.sender, send.text));
}

// ---- Settings of one channel ----

Reply delay_fades(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto query = query_of<FadesQ>(request);
  if (const Reply* r = refused(query)) return *r;
  const FadesQ& q = std::get<FadesQ>(query);
  // The optionals go on as they are: with "ms=200" alone the other three arrive empty, not as
  // false. Keep the order of the four in step with FadeChange, since three share a type and a swap
  // would still compile.
  const controller::FadeChange change{q.ms, q.rollout, q.build, q.dump};
  const std::uint32_t id = std::get<Ch>(ch).id;
  Controller& c = controller_of(request);
  const audit::Actor actor = actor_of(request);
  return not_found_or(task_status([&] { return c.set_fades(actor, id, change); }));
}

Reply get_audio_processing(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const auto blk = block_of(request);
  if (const Reply* r = refused(blk)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  // Refers into blk, which must stay alive until the reply is built.
  const std::string& block = std::get<Blk>(blk).name;
  auto settings = controller_of(request).audio_processing(id, block);
  if (!settings) return missing_channel_or_refusal(settings.error());
  return json_reply(200, json::Value{
                             {"audio_processing", record::to_value(*settings)},
                             {"block", block},
                             {"channel", id},
                         });
}

Reply set_audio_processing(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  // When several parts of a request are wrong, this order decides which one is reported: channel,
  // block, then body.
  const auto blk = block_of(request);
  if (const Reply* r = refused(blk)) return *r;
  // Not const, unlike the bodies in the other handlers, so that the settings can be moved out
  // below.
  auto body = read_body<audio_proc::AudioProcessingConfig>(request);
  if (const Reply* r = refused(body)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  const std::string& block = std::get<Blk>(blk).name;
  Controller& c = controller_of(request);
  const audit::Actor actor = actor_of(request);
  return not_found_or(task_status([&] {
    // Moving is possible because task_status runs the lambda once; a second run would pass on a
    // moved-from config.
    return c.set_audio_processing(actor, id, block, std::move(std::get<audio_proc::AudioProcessingConfig>(body)));
  }));
}

// ---- The channel list ----

Reply channels_create(const Request& request) {
  // The body may be left out, and the name is then empty, which stands for the default name.
  const auto body = optional_body<NewChannel>(request);
  if (const Reply* r = refused(body)) return *r;
  Controller& c = controller_of(request);
  const audit::Actor actor = actor_of(request);
  const std::string& name = std::get<NewChannel>(body).name;
  // The call yields the new channel's id, so it needs task with that type; task_status carries
  // only success or an error.
  auto added = task<std::uint32_t>([&] { return c.add_channel(actor, name); });
  // No existing channel is named here, so the error goes to the plain refusal and not to the
  // variant that looks for a missing channel.
  if (!added) return refusal(added.error());
  return json_reply(200, json::Value{{"id", *added}, {"ok", true}});
}

Reply channels_delete(const Request& request) {
  // The same channel_of serves this path, which has {channel} in it, and the delay routes, which
  // do not.
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  Controller& c = controller_of(request);
  const audit::Actor actor = actor_of(request);
  // No lookup goes first as in block_stop, because remove_channel returns a result that can itself
  // report a missing channel.
  return not_found_or(task_status([&] { return c.remove_channel(actor, id); }));
}

Reply channels_rename(const Request& request) {
  const auto ch = channel_of(request);
  if (const Reply* r = refused(ch)) return *r;
  // The body is required here, unlike in channels_create: a request without a Content-Type gets a
  // 415 instead of being read as an empty name.
  const auto body = read_body<NameBody>(request);
  if (const Reply* r = refused(body)) return *r;
  const std::uint32_t id = std::get<Ch>(ch).id;
  Controller& c = controller_of(request);
  const audit::Actor actor = actor_of(request);
  // Points into body; the lambda below uses it before body goes out of scope.
  const std::string& name = std::get<NameBody>(body).name;
  return not_found_or(task_status([&] { return c.rename_channel(actor, id, name); }));
}

}  // namespace

// Handlers whose controller call goes through task() or task_status run on the pool, and the
// others on the worker. Keep the two in step: a handler that begins to write files or to start and
// stop engines needs both the wrapper and the pool.
Routes channel_routes() {
  constexpr auto post = Method::post;
  // The underscore is needed because operator is a C++ keyword, as is delete in Method::delete_.
  constexpr auto op = Group::operator_;
  constexpr auto pool = Runs::pool;
  constexpr auto worker = Runs::worker;
  // The two lambdas in the table lift a bare command into the variant that query_command works
  // with, as dump_command and scte_block_command refuse nothing; depth_command and censor_command
  // already return that variant and are passed directly.
  return {
      Route(post, "/api/encoder/start", op, block_call(&Controller::start_encoder), true, pool),
      Route(post, "/api/encoder/stop", op, block_stop(&Controller::stop_encoder), true, pool),
      Route(post, "/api/decoder/start", op, block_call(&Controller::start_decoder), true, pool),
      Route(post, "/api/decoder/stop", op, block_stop(&Controller::stop_decoder), true, pool),
      Route(post, "/api/delay/start", op, block_call(&Controller::start_delay), true, pool),
      Route(post, "/api/delay/stop", op, block_call(&Controller::stop_delay), true, pool),

      Route(post, "/api/delay/build", op, fixed_command({C::Build{}}), true, worker),
      Route(post, "/api/delay/dump", op,
          query_command<Seconds>([](const Seconds& q) -> std::variant<delay::Cmd, Reply> { return dump_command(q); }),
          true, worker),
      Route(post, "/api/delay/rollout", op, fixed_command({C::Rollout{}}), true, worker),
      Route(post, "/api/delay/depth", op, query_command<Seconds>(depth_command), true, worker),
      // The write path saves the file: on the pool, so a slow disk holds up
      // no status poll.
      Route(post, "/api/delay/fades", op, delay_fades, true, pool),
      Route(post, "/api/delay/lock", op, delay_lock, true, worker),
      Route(post, "/api/delay/unlock", op, delay_unlock, true, worker),
      Route(Method::get, "/api/{block}/audio-processing", op, get_audio_processing, true, worker),
      Route(post, "/api/{block}/audio-processing", op, set_audio_processing, true, pool),
      Route(post, "/api/delay/cough", op, delay_cough, true, worker),
      Route(post, "/api/delay/censor", op, query_command<Seconds>(censor_command), true, worker),
      Route(post, "/api/delay/censor-on", op, fixed_command({C::CensorHold{true}}), true, worker),
      Route(post, "/api/delay/censor-off", op, fixed_command({C::CensorHold{false}}), true, worker),
      Route(post, "/api/delay/censor-force-off", op, fixed_command({C::CensorForceOff{}}), true, worker),
      Route(post, "/api/delay/slate-on", op, fixed_command({C::Slate{true}}), true, worker),
      Route(post, "/api/delay/slate-off", op, fixed_command({C::Slate{false}}), true, worker),
      Route(post, "/api/scte/cue", op, scte_cue, true, worker),
      Route(post, "/api/scte/block", op,
          query_command<OnQ>([](const OnQ& q) -> std::variant<delay::Cmd, Reply> { return scte_block_command(q); }),
          true, worker),
      Route(post, "/api/data/send", op, data_send, false, worker),

      Route(post, "/api/channels", Group::admin, channels_create, false, pool),
      Route(Method::delete_, "/api/channels/{channel}", Group::admin, channels_delete, false, pool),
      Route(post, "/api/channels/{channel}/name", Group::admin, channels_rename, false, pool),
  };
}

}  // namespace quorvel::web
