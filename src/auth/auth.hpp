// Access control: the roles, the resolved caller of a request, and the
// in-memory registry of browser sessions, bearer tokens and the attempt
// counters that limit how fast one address may try passwords. The accounts
// themselves are records of the configuration; the registry only reads
// them. Nothing here is ever written to disk.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "config/audit.hpp"
#include "config/config.hpp"

namespace quorvel::auth {

// Ordered: viewer < operator < admin.
enum class Role : std::uint8_t { viewer = 0, operator_ = 1, admin = 2 };

// "admin" and "operator" as written; every other text is a viewer.
Role role_of(std::string_view text);
// "viewer", "operator" or "admin".
std::string_view role_word(Role role);

// How a caller was recognised.
enum class Kind : std::uint8_t { session, bearer, open };

// "session", "bearer" or "open".
std::string_view kind_word(Kind kind);

// The resolved caller of one request.
struct Principal {
  std::string name;  // user name, API client id, or the peer's IP address text
  bool must_change_password = false;  // never for bearer and open callers
  Role role = Role::viewer;
  Kind kind = Kind::open;

  // Origin "rest" for a bearer caller, "web" for the others; principal: the name.
  audit::Actor actor() const;

  bool operator==(const Principal&) const = default;
};

using Instant = std::chrono::steady_clock::time_point;

// One browser login.
struct Session {
  std::string user;
  Instant expires;
  bool must_change_password = false;
  Role role = Role::viewer;
  std::uint64_t generation = 0;  // of the account it was filed for
};

// One bearer token of an API client.
struct Token {
  std::string client_id;
  Instant expires;
  Role role = Role::viewer;
  std::uint64_t generation = 0;  // of the account it was filed for
};

// Why a login or token request was refused: one answer for an unknown name
// and a wrong password alike.
enum class Denied : std::uint8_t { credentials, rate_limited };

struct Login {
  std::string session_id;
  Principal principal;
};

struct Issued {
  std::string token;
  std::uint64_t lifetime_s = 0;  // whole seconds
  Role role = Role::viewer;
};

// The attempt window and the limits within it.
inline constexpr std::chrono::seconds kAttemptWindow{60};
inline constexpr std::uint32_t kLoginLimit = 5;
inline constexpr std::uint32_t kTokenLimit = 10;
inline constexpr std::string_view kLoginAttempt = "login";
inline constexpr std::string_view kTokenAttempt = "token";

// How long sessions and tokens live: `session_hours` kept within 0.1 and
// 8760 hours.
std::chrono::steady_clock::duration lifetime(const config::AuthConfig& config);

// The registry. Its three tables have a lock each, never held together and
// never while a password is hashed or verified.
//
// Beside the sessions and the tokens it keeps the accounts they may be
// filed for, as the live configuration holds them now: each user and API
// client with its role, its password (or secret) hash and a generation that
// changes whenever either changes or the account goes and comes back. A
// session or token is filed only for the account as it is at that moment
// and is honoured only while the account's generation is the one it was
// filed under, so a sign-in that checked its password against a copy of
// the configuration taken before an account change ends with the account.
class Auth {
 public:
  using Clock = std::function<Instant()>;

  // `clock` is the monotonic clock of expiries and attempt windows.
  explicit Auth(Clock clock = std::chrono::steady_clock::now);

  // Takes the accounts of the live configuration; the controller calls it
  // whenever they may have changed, in the same moment as it swaps the
  // document. Sessions and tokens of accounts that changed or went are
  // ended; those of `keeps_sessions_of`, whose own password change this is,
  // move on to the new generation without asking for a change any more.
  // `ends_sessions_of` is a user whose sessions end even when its account
  // reads as before (its role set to the one it had).
  void adopt_accounts(const config::AuthConfig& accounts, std::string_view keeps_sessions_of = {},
                      std::string_view ends_sessions_of = {});

  // Counts one attempt of `kind` from `key`; whether it is within `limit`
  // for the current window, which lasts kAttemptWindow from its first
  // attempt, refused ones included.
  bool allow(std::string_view key, std::string_view kind, std::uint32_t limit);

  // Checks a user's password and opens a session. Every call counts as an
  // attempt of `peer` before any password is looked at. Refused as wrong
  // credentials when the account is no longer the one checked.
  std::variant<Login, Denied> login(const config::AuthConfig& config, std::string_view name,
                                    std::string_view password, std::string_view peer);
  // Checks an API client's secret and issues a bearer token.
  std::variant<Issued, Denied> issue_token(const config::AuthConfig& config, std::string_view client_id,
                                           std::string_view secret, std::string_view peer);

  // The caller of a live session or token; nothing for unknown, expired or
  // dropped ones.
  std::optional<Principal> session(std::string_view session_id) const;
  std::optional<Principal> bearer(std::string_view token) const;

  // Ends the session; what it was, or nothing.
  std::optional<Session> logout(std::string_view session_id);

 private:
  // Sessions and tokens are filed under the SHA-256 of their text, so a
  // lookup's timing says nothing about how much of a guess was right.
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  static Digest digest_of(std::string_view text);

  // An account as sessions or tokens are filed for it.
  struct Account {
    std::string role;
    std::string hash;
    std::uint64_t generation = 0;
  };
  using Accounts = std::unordered_map<std::string, Account>;
  // `now` from the records' (name, role, hash) triples, each keeping its
  // generation from `before` when unchanged, else taking the next one;
  // `renewed` takes the next one whatever it holds.
  template <class Record, class Name, class Hash>
  static Accounts accounts_of(const std::vector<Record>& records, Name name, Hash hash, const Accounts& before,
                              std::uint64_t& next_generation, std::string_view renewed = {});
  // The generation a session or token is filed under: the account's, when
  // it still has `role` and `hash`.
  static std::optional<std::uint64_t> current(const Accounts& accounts, const std::string& name, std::string_view role,
                                              std::string_view hash);

  const Clock clock_;

  mutable std::mutex sessions_mutex_;
  std::unordered_map<Digest, Session, DigestHash> sessions_;
  Accounts users_;                     // under sessions_mutex_
  std::uint64_t user_generation_ = 0;  // under sessions_mutex_: the last one given

  mutable std::mutex tokens_mutex_;
  std::unordered_map<Digest, Token, DigestHash> tokens_;
  Accounts clients_;                     // under tokens_mutex_
  std::uint64_t client_generation_ = 0;  // under tokens_mutex_

  struct Window {
    Instant start;
    std::uint32_t count = 0;
  };
  std::mutex attempts_mutex_;
  std::map<std::pair<std::string, std::string>, Window, std::less<>> attempts_;
};

}  // namespace quorvel::auth
