#include "web/accounts.hpp"

#include <algorithm>

#include "auth/auth_header.hpp"
#include "base/record.hpp"

namespace quorvel::web {

using record::field;
using record::required;

const record::Table<NewUser>& record_table(const NewUser*) {
  static const record::Table<NewUser> table("NewUser", {
      required(field("name", &NewUser::name)),
      required(field("password", &NewUser::password)),
      required(field("role", &NewUser::role)),
  });
  return table;
}

const record::Table<RoleBody>& record_table(const RoleBody*) {
  static const record::Table<RoleBody> table("RoleBody", {required(field("role", &RoleBody::role))});
  return table;
}

const record::Table<PasswordBody>& record_table(const PasswordBody*) {
  static const record::Table<PasswordBody> table("PasswordBody",
                                                 {required(field("password", &PasswordBody::password))});
  return table;
}

const record::Table<PasswordChange>& record_table(const PasswordChange*) {
  static const record::Table<PasswordChange> table("PasswordChange", {
      required(field("current_password", &PasswordChange::current_password)),
      required(field("new_password", &PasswordChange::new_password)),
  });
  return table;
}

const record::Table<NewClient>& record_table(const NewClient*) {
  static const record::Table<NewClient> table("NewClient", {
      field("label", &NewClient::label),
      required(field("role", &NewClient::role)),
  });
  return table;
}

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return auth::percent_decode(spaced);
}

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  for (std::size_t start = 0; start <= body.size();) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view piece = body.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace quorvel::web
