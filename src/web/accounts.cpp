/*
 * Describes the account request bodies to the record reader and looks up single fields of a form
 * body. A `record_table` overload is chosen by the type of its pointer argument, whose value is
 * not used, and returns a table built once, on the first call, that lives until the program ends.
 */
#include "web/accounts.hpp"

#include "base/record.hpp"
#include "web/query.hpp"

namespace quorvel::web {

using record::field;
using record::required;

const record::Table<NewUser>& record_table(const NewUser*) {
  static const record::Table<NewUser> table("NewUser", {
      record::also(required(field("name", &NewUser::name)), {"username"}),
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
      record::also(required(field("current_password", &PasswordChange::current_password)), {"currentPassword", "current"}),
      record::also(required(field("new_password", &PasswordChange::new_password)), {"newPassword", "new"}),
  });
  return table;
}

// `label` is the one field in these tables not marked required, so a client can be created without
// it.
const record::Table<NewClient>& record_table(const NewClient*) {
  static const record::Table<NewClient> table("NewClient", {
      field("label", &NewClient::label),
      required(field("role", &NewClient::role)),
  });
  return table;
}

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  // A form body is split and decoded as a query is.
  for (auto& [key, value] : query_pairs(body)) {
    // Names are compared after decoding, so `client%5Fid=x` matches `client_id`. The first match
    // wins: `a=1&a=2` gives "1" for `a`.
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace quorvel::web
