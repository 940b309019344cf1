// Users and API clients: every change is checked against the access rules,
// written straight to the configuration file (no history snapshot) and then
// installed, one at a time with the saves of the write path, so that a save
// and an account change never undo each other.

#include <fmt/format.h>

#include <algorithm>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "control/controller.hpp"
#include "auth/auth_secret.hpp"

namespace quorvel::controller {

namespace {

using result::Error;
using result::Status;

// Bytes of the password's UTF-8 text.
constexpr std::size_t kPasswordMin = 8;
// Checked before any hashing, so an oversized password never costs a hash or a wait for
// write_mutex_.
constexpr std::size_t kPasswordMax = 256;

constexpr std::string_view kAdmin = "admin";

// Both bounds are inclusive: 8 and 256 bytes pass, 7 and 257 are refused.
Status password_limits(std::string_view password) {
  if (password.size() < kPasswordMin) return Error("password must be at least 8 characters");
  if (password.size() > kPasswordMax) return Error("password is too long");
  return result::ok();
}

Status role_word(std::string_view role) {
  if (!config::is_role_word(role)) return Error(std::string(config::kRoleRule));
  return result::ok();
}

// The acting web session is the named user's own.
bool own_web_account(const audit::Actor& actor, std::string_view name) {
  // Both parts must match: the same name acting from another origin doesn't count as its own
  // account, so the self-protection in user_delete and user_set_role doesn't apply there.
  return actor.principal == name && actor.origin == audit::Origin::web;
}

// Returns a pointer into the document's own vector, or nullptr when no name matches exactly.
// Adding or erasing users can invalidate it, so use it before either.
config::UserRec* user_named(config::Config& document, std::string_view name) {
  auto& users = document.auth.users;
  const auto it = std::find_if(users.begin(), users.end(), [&](const config::UserRec& u) { return u.name == name; });
  return it == users.end() ? nullptr : &*it;
}

Error no_user(std::string_view name) { return Error(fmt::format("no user '{}'", text::excerpt(name))); }

}  // namespace

// Runs copy, change, validate, save and install in that order, and the first failure returns at
// once with the live document untouched. `change` edits only the copy and runs under write_mutex_,
// so it must not call back into anything that takes that mutex.
Status Controller::change_accounts(const std::function<Status(config::Config&)>& change,
                                   std::string_view keeps_sessions_of, std::string_view ends_sessions_of) {
  // Held from the copy to the install: of two simultaneous creates of the same name, the second
  // works on a copy that already holds the first and is refused.
  std::lock_guard write(write_mutex_);
  // Only writers change the live document, and they all hold write_mutex_:
  // the clone stays current without holding the document's own lock across
  // the hashing and the file write, so readers never wait for them.
  config::Config document = config();
  if (Status changed = change(document); !changed) return changed;
  if (Status valid = config::Config::validate_auth(document); !valid) return valid;
  // The file is written before the install, so a failed save leaves the running accounts as they
  // were.
  if (Status saved = document.save(path_); !saved) return Error(fmt::format("save: {}", saved.error().full()));
  // Taken second, inside write_mutex_, and only for the swap. Taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard lock(config_mutex_);
  set_live_locked(std::move(document), keeps_sessions_of, ends_sessions_of);
  return result::ok();
}

// The caller holds config_mutex_, so readers under that mutex never see a half-replaced document.
void Controller::set_live_locked(config::Config document, std::string_view keeps_sessions_of,
                                 std::string_view ends_sessions_of) {
  live_ = std::move(document);
  // Must follow the assignment: the accounts are read from live_, as `document` has been moved
  // from by now.
  access_.adopt_accounts(live_.auth, keeps_sessions_of, ends_sessions_of);
}

// Returns a copy made under the lock; a reference would outlive the lock and race with the next
// install.
std::vector<config::UserRec> Controller::users() const {
  std::lock_guard lock(config_mutex_);
  return live_.auth.users;
}

std::vector<config::ApiClientRec> Controller::api_clients() const {
  std::lock_guard lock(config_mutex_);
  return live_.auth.api_clients;
}

Status Controller::user_create(const audit::Actor& actor, std::string_view name, std::string_view password,
                               std::string_view role) {
  // Lookup, stored record and audit entry all use the trimmed name, so " ann " collides with an
  // existing "ann".
  const std::string trimmed(text::trim(name));
  // The checks run in a lambda called on the spot, so that an early return from any of them still
  // reaches the audit entry below.
  Status result = [&]() -> Status {
    if (Status ok = password_limits(password); !ok) return ok;
    if (Status ok = role_word(role); !ok) return ok;
    return change_accounts([&](config::Config& document) -> Status {
      // Checked inside the change, on the copy, so no other account change can slip in between the
      // check and the insertion.
      if (user_named(document, trimmed) != nullptr) {
        return Error(fmt::format("user '{}' already exists", text::excerpt(trimmed)));
      }
      document.auth.users.push_back({trimmed, auth::hash_password(password), std::string(role), false});
      return result::ok();
    });
  }();
  audit_->write(actor, "user.create",
                outcome(result, fmt::format("{} ({})", text::excerpt(trimmed), text::excerpt(role))));
  return result;
}

Status Controller::user_delete(const audit::Actor& actor, std::string_view name) {
  Status result = [&]() -> Status {
    if (own_web_account(actor, name)) return Error("you cannot delete your own account");
    return change_accounts([&](config::Config& document) -> Status {
      const config::UserRec* user = user_named(document, name);
      if (user == nullptr) return no_user(name);
      auto& users = document.auth.users;
      const auto admins = std::count_if(users.begin(), users.end(), [](const auto& u) { return u.role == kAdmin; });
      // With two admins either may go, leaving one; with one admin that user is refused, while
      // users with other roles can still be deleted.
      if (user->role == kAdmin && admins == 1) return Error("cannot delete the last admin");
      // The pointer's distance from data() is the index: the third user gives begin() + 2. The
      // erase invalidates `user`, so it comes last.
      users.erase(users.begin() + (user - users.data()));
      return result::ok();
    });
  }();
  audit_->write(actor, "user.delete", outcome(result, text::excerpt(name)));
  return result;
}

Status Controller::user_set_role(const audit::Actor& actor, std::string_view name, std::string_view role) {
  Status result = [&]() -> Status {
    if (Status ok = role_word(role); !ok) return ok;
    // Setting one's own role to admin passes this check; any other role is refused.
    if (own_web_account(actor, name) && role != kAdmin) return Error("you cannot lower your own role");
    // The user signs in again with the role, also when it already had it.
    return change_accounts(
        [&](config::Config& document) -> Status {
          config::UserRec* user = user_named(document, name);
          if (user == nullptr) return no_user(name);
          user->role = std::string(role);
          return result::ok();
        },
        {}, name);
  }();
  audit_->write(actor, "user.role", outcome(result, fmt::format("{} → {}", text::excerpt(name), text::excerpt(role))));
  return result;
}

Status Controller::user_reset_password(const audit::Actor& actor, std::string_view name, std::string_view password) {
  Status result = [&]() -> Status {
    if (Status ok = password_limits(password); !ok) return ok;
    return change_accounts([&](config::Config& document) -> Status {
      config::UserRec* user = user_named(document, name);
      if (user == nullptr) return no_user(name);
      user->password_hash = auth::hash_password(password);
      // Marks the password as one set by somebody else; user_change_password clears the mark once
      // the user picks a new one.
      user->must_change_password = true;
      return result::ok();
    });
  }();
  audit_->write(actor, "user.password_reset", outcome(result, text::excerpt(name)));
  return result;
}

Status Controller::user_change_password(const audit::Actor& actor, std::string_view name, std::string_view current,
                                        std::string_view password) {
  Status result = [&]() -> Status {
    if (Status ok = password_limits(password); !ok) return ok;
    return change_accounts(
        [&](config::Config& document) -> Status {
          config::UserRec* user = user_named(document, name);
          if (user == nullptr) return no_user(name);
          // Compared with the hash in the copy taken under write_mutex_, so after a completed
          // reset the older password no longer passes.
          if (!auth::verify_password(current, user->password_hash)) return Error("current password is incorrect");
          user->password_hash = auth::hash_password(password);
          user->must_change_password = false;
          return result::ok();
        },
        name);
  }();
  audit_->write(actor, "auth.password_changed", outcome(result, ""));
  return result;
}

result::Result<NewClient> Controller::client_create(const audit::Actor& actor, std::string_view label,
                                                    std::string_view role) {
  // Made before the checks because the audit entry names the id even when the creation is refused.
  NewClient client{auth::client_id(), auth::client_secret()};
  Status result = [&]() -> Status {
    if (Status ok = role_word(role); !ok) return ok;
    return change_accounts([&](config::Config& document) -> Status {
      // Only the secret's hash is stored. The plain secret leaves solely in the returned NewClient
      // and can't be read back later.
      document.auth.api_clients.push_back({client.id, std::string(text::trim(label)),
                                           auth::hash_password(client.secret), std::string(role),
                                           logging::local_iso().first});
      return result::ok();
    });
  }();
  audit_->write(actor, "client.create",
                outcome(result, fmt::format("{} '{}' ({})", client.id, text::excerpt(label), text::excerpt(role))));
  if (!result) return result.error();
  return client;
}

Status Controller::client_delete(const audit::Actor& actor, std::string_view id) {
  Status result = change_accounts([&](config::Config& document) -> Status {
    // erase_if returns how many records went; zero means an unknown id, and the error stops the
    // change before the file is rewritten.
    if (std::erase_if(document.auth.api_clients, [&](const auto& c) { return c.id == id; }) == 0) {
      return Error(fmt::format("no API client '{}'", text::excerpt(id)));
    }
    return result::ok();
  });
  audit_->write(actor, "client.delete", outcome(result, text::excerpt(id)));
  return result;
}

}  // namespace quorvel::controller
