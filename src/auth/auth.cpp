/*
 * Turns passwords and API secrets into sessions and bearer tokens, and later turns those back into
 * the caller they belong to. A sign-in is counted against its peer, checked against the
 * configuration it was handed, and filed only if the account table set by adopt_accounts still
 * agrees, so none succeeds before adopt_accounts has run. Sessions and tokens copy their account's
 * generation number, and a lookup compares the two, which is how an account change ends them.
 * Expired entries stay in their table until the next one of their sort is filed.
 */
#include "auth/auth.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <openssl/evp.h>

#include "auth/auth_secret.hpp"

namespace quorvel::auth {

// The match is exact, so "Admin" or a misspelt role ends up with the least rights.
Role role_of(std::string_view text) {
  if (text == "admin") return Role::admin;
  if (text == "operator") return Role::operator_;
  return Role::viewer;
}

std::string_view role_word(Role role) {
  switch (role) {
    case Role::admin: return "admin";
    case Role::operator_: return "operator";
    case Role::viewer: break;
  }
  return "viewer";
}

std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::session: return "session";
    case Kind::bearer: return "bearer";
    case Kind::open: break;
  }
  return "open";
}

audit::Actor Principal::actor() const {
  return kind == Kind::bearer ? audit::Actor::rest(name) : audit::Actor::web(name);
}

// For example, 0.05 hours becomes 0.1 and 10000 becomes 8760. The upper bound also keeps the cast
// to clock ticks in range.
std::chrono::steady_clock::duration lifetime(const config::AuthConfig& config) {
  // fmax and fmin also turn a value that is not a number into the floor.
  const double hours = std::fmin(std::fmax(config.session_hours, 0.1), 8760.0);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::ratio<3600>>(hours));
}

// ---- The registry

std::size_t Auth::DigestHash::operator()(const Digest& d) const {
  // SHA-256 output is already evenly spread, so its leading bytes serve as the hash; the map still
  // compares whole digests for equality.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

Auth::Digest Auth::digest_of(std::string_view text) {
  Digest d{};
  EVP_Digest(text.data(), text.size(), d.data(), nullptr, EVP_sha256(), nullptr);
  return d;
}

Auth::Auth(Clock clock) : clock_(std::move(clock)) {}

template <class Record, class Name, class Hash>
Auth::Accounts Auth::accounts_of(const std::vector<Record>& records, Name name, Hash hash, const Accounts& before,
                                 std::uint64_t& next_generation, std::string_view renewed) {
  Accounts now;
  for (const Record& record : records) {
    // The first of a name is the one a sign-in finds.
    const auto [it, fresh] = now.try_emplace(name(record), Account{record.role, hash(record), 0});
    if (!fresh) continue;
    const auto was = before.find(it->first);
    // An account missing from `before` counts as changed, so a user deleted in one call and added
    // back in a later one gets a new number even with the same role and hash. Numbers are not
    // reused: if the last one given was 7, a changed account gets 8.
    const bool same = was != before.end() && was->second.role == it->second.role &&
                      was->second.hash == it->second.hash && (renewed.empty() || it->first != renewed);
    it->second.generation = same ? was->second.generation : ++next_generation;
  }
  return now;
}

// The caller holds the lock that guards `accounts` and keeps it until the entry is filed,
// otherwise the generation could be outdated by then.
std::optional<std::uint64_t> Auth::current(const Accounts& accounts, const std::string& name, std::string_view role,
                                           std::string_view hash) {
  const auto it = accounts.find(name);
  if (it == accounts.end() || it->second.role != role || it->second.hash != hash) return std::nullopt;
  return it->second.generation;
}

void Auth::adopt_accounts(const config::AuthConfig& accounts, std::string_view keeps_sessions_of,
                          std::string_view ends_sessions_of) {
  {
    // The new table and the pruning of sessions happen under one lock, so a lookup sees either the
    // old state or the new one, not a mixture.
    std::lock_guard lock(sessions_mutex_);
    Accounts now = accounts_of(
        accounts.users, [](const config::UserRec& u) { return u.name; },
        [](const config::UserRec& u) { return u.password_hash; }, users_, user_generation_, ends_sessions_of);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = it->second;
      const auto account = now.find(s.user);
      // `users_` must still be the old table here: it tells whether the session was valid before
      // this change. That is why it is replaced only after the loop.
      const auto was = users_.find(s.user);
      const bool kept = account != now.end() && account->second.generation == s.generation;
      // The user's own password change: its sessions move on with it.
      const bool carried = account != now.end() && s.user == keeps_sessions_of && was != users_.end() &&
                           was->second.generation == s.generation;
      // If a user's own password change moves the account from generation 3 to 4, its sessions at
      // 3 are not `kept` but are renumbered to 4 here. Without `keeps_sessions_of` they would be
      // erased.
      if (carried) {
        s.generation = account->second.generation;
        s.must_change_password = false;
      }
      it = kept || carried ? std::next(it) : sessions_.erase(it);
    }
    users_ = std::move(now);
  }
  // The sessions lock was released with the block above. API clients have no counterpart to the
  // carried sessions: a changed secret or role ends their tokens.
  std::lock_guard lock(tokens_mutex_);
  clients_ = accounts_of(
      accounts.api_clients, [](const config::ApiClientRec& c) { return c.id; },
      [](const config::ApiClientRec& c) { return c.secret_hash; }, clients_, client_generation_);
  std::erase_if(tokens_, [&](const auto& entry) {
    const auto account = clients_.find(entry.second.client_id);
    return account == clients_.end() || account->second.generation != entry.second.generation;
  });
}

bool Auth::allow(std::string_view key, std::string_view kind, std::uint32_t limit) {
  std::lock_guard lock(attempts_mutex_);
  const Instant now = clock_();
  // Dropping finished windows first means that an entry found below is still running, and it keeps
  // the map from growing with peers that stopped trying.
  std::erase_if(attempts_, [&](const auto& entry) { return now - entry.second.start >= kAttemptWindow; });
  auto [it, fresh] = attempts_.try_emplace({std::string(key), std::string(kind)}, Window{now, 0});
  // The count stops at its maximum, since wrapping to 0 would let a blocked key in again. With a
  // limit of 5, the sixth attempt in a window is refused.
  if (it->second.count < UINT32_MAX) ++it->second.count;
  return it->second.count <= limit;
}

std::variant<Login, Denied> Auth::login(const config::AuthConfig& config, std::string_view name,
                                        std::string_view password, std::string_view peer) {
  if (!allow(peer, kLoginAttempt, kLoginLimit)) return Denied::rate_limited;
  const auto user = std::find_if(config.users.begin(), config.users.end(),
                                 [&](const config::UserRec& u) { return u.name == name; });
  if (user == config.users.end()) {
    verify_password(password, kDummyHash);  // the same work as a wrong password
    return Denied::credentials;
  }
  if (!verify_password(password, user->password_hash)) return Denied::credentials;

  Login out{random_id(), Principal{user->name, user->must_change_password, role_of(user->role), Kind::session}};
  {
    // adopt_accounts takes the same lock, so a session is either filed before an account change
    // and judged by it, or compared with the new table here. The password check stays outside
    // because it is slow by design.
    std::lock_guard lock(sessions_mutex_);
    // The account may have changed or gone since `config` was copied.
    const auto generation = current(users_, user->name, user->role, user->password_hash);
    if (!generation) return Denied::credentials;
    const Instant now = clock_();
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires <= now; });
    sessions_[digest_of(out.session_id)] =
        Session{user->name, now + lifetime(config), user->must_change_password, out.principal.role, *generation};
  }
  return out;
}

std::variant<Issued, Denied> Auth::issue_token(const config::AuthConfig& config, std::string_view client_id,
                                               std::string_view secret, std::string_view peer) {
  if (!allow(peer, kTokenAttempt, kTokenLimit)) return Denied::rate_limited;
  const auto client = std::find_if(config.api_clients.begin(), config.api_clients.end(),
                                   [&](const config::ApiClientRec& c) { return c.id == client_id; });
  if (client == config.api_clients.end()) {
    verify_password(secret, kDummyHash);
    return Denied::credentials;
  }
  if (!verify_password(secret, client->secret_hash)) return Denied::credentials;

  // Computed once, so the lifetime reported to the client and the expiry filed below agree; half
  // an hour is reported as 1800.
  const auto life = lifetime(config);
  Issued out{random_id(), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(life).count()),
             role_of(client->role)};
  {
    std::lock_guard lock(tokens_mutex_);
    // A secret or role changed since `config` was copied gives no generation, and the client gets
    // the same answer as for a wrong secret.
    const auto generation = current(clients_, client->id, client->role, client->secret_hash);
    if (!generation) return Denied::credentials;
    const Instant now = clock_();
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.expires <= now; });
    tokens_[digest_of(out.token)] = Token{client->id, now + life, out.role, *generation};
  }
  return out;
}

std::optional<Principal> Auth::session(std::string_view session_id) const {
  const Digest key = digest_of(session_id);
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(key);
  // An entry is dead from the very instant of its expiry, matching the `<=` of the sweep in login.
  // It is not erased here.
  if (it == sessions_.end() || clock_() >= it->second.expires) return std::nullopt;
  const Session& s = it->second;
  const auto account = users_.find(s.user);
  if (account == users_.end() || account->second.generation != s.generation) return std::nullopt;
  return Principal{s.user, s.must_change_password, s.role, Kind::session};
}

std::optional<Principal> Auth::bearer(std::string_view token) const {
  const Digest key = digest_of(token);
  std::lock_guard lock(tokens_mutex_);
  const auto it = tokens_.find(key);
  if (it == tokens_.end() || clock_() >= it->second.expires) return std::nullopt;
  const auto account = clients_.find(it->second.client_id);
  if (account == clients_.end() || account->second.generation != it->second.generation) return std::nullopt;
  return Principal{it->second.client_id, false, it->second.role, Kind::bearer};
}

std::optional<Session> Auth::logout(std::string_view session_id) {
  const Digest key = digest_of(session_id);
  std::lock_guard lock(sessions_mutex_);
  // Extracting finds and removes in one step under the lock, so of two simultaneous logouts only
  // one receives the session.
  auto node = sessions_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace quorvel::auth
