// What the account endpoints read: the bodies of the user and API-client
// routes, and the form fields of a token request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record_fwd.hpp"

namespace quorvel::web {

// POST /api/users.
struct NewUser {
  std::string name;  // also read as `username`
  std::string password;
  std::string role;

  bool operator==(const NewUser&) const = default;
};

// POST /api/users/{name}/role.
struct RoleBody {
  std::string role;

  bool operator==(const RoleBody&) const = default;
};

// POST /api/users/{name}/password: an administrator's reset.
struct PasswordBody {
  std::string password;

  bool operator==(const PasswordBody&) const = default;
};

// POST /api/users/me/password: the caller's own change.
struct PasswordChange {
  std::string current_password;  // also `currentPassword` and `current`
  std::string new_password;      // also `newPassword` and `new`

  bool operator==(const PasswordChange&) const = default;
};

// POST /api/clients.
struct NewClient {
  std::string label;  // empty when absent
  std::string role;

  bool operator==(const NewClient&) const = default;
};

const record::Table<NewUser>& record_table(const NewUser*);
const record::Table<RoleBody>& record_table(const RoleBody*);
const record::Table<PasswordBody>& record_table(const PasswordBody*);
const record::Table<PasswordChange>& record_table(const PasswordChange*);
const record::Table<NewClient>& record_table(const NewClient*);

// The decoded value of the first field `name` of a form body
// ("a=1&b=2"), split and decoded as the query reader does (`query_pairs`:
// every "+" a blank, then `auth::percent_decode`): empty pieces skipped, a
// piece without "=" a field with an empty value.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

}  // namespace quorvel::web
