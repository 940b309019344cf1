/*
 * Exercises the controller's account operations against real files: users, passwords, API clients,
 * and the sessions and tokens tied to them. A test makes a controller, calls it as some actor,
 * then compares up to four views of the outcome: the returned status, the live accounts, the file
 * loaded again and the newest audit entry. The first group changes accounts one at a time,
 * including while other threads save the document. The second swaps in whole documents and asks
 * who is still signed in. It builds on one shared set of pre-hashed accounts, whose passwords and
 * secrets can be derived again from the user name or client id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "support/controller_fixture.hpp"
#include "auth/auth_secret.hpp"

namespace quorvel::controller {
namespace {

using namespace std::chrono_literals;
using result::Status;

// The principal is no account name used in these tests, so a refusal met by this actor cannot come
// from the own-account rules.
const audit::Actor kAdminRest = audit::Actor::rest("qc_0011223344556677");

class AccountsTest : public ControllerTest {
 protected:
  // Uses EXPECT because ASSERT returns void and cannot be used in a function with a result. If the
  // creation fails, the caller still gets a controller, but one without alice.
  std::shared_ptr<Controller> with_admin() {
    auto c = make(document({1}));
    EXPECT_TRUE(c->user_create(kAdminRest, "alice", "correct horse", "admin"));
    return c;
  }
  // Reads from disk on each call, so comparing it with users() shows whether the file and the live
  // accounts agree. The file must be loadable, since the result is dereferenced directly.
  std::vector<config::UserRec> file_users(Controller& c) { return config::Config::load(c.path())->auth.users; }
};

// The limits are 8 and 256 bytes, both inclusive. Four two-byte characters make 8 bytes and pass,
// although a count of characters would give 4.
TEST_F(AccountsTest, PasswordsAreMeasuredInBytes) {
  auto c = make(document({1}));
  struct Case {
    std::string password;
    const char* error;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"1234567", "password must be at least 8 characters"},
      {"12345678", nullptr},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", nullptr},  // four 2-byte characters
      {std::string(256, 'p'), nullptr},
      {std::string(257, 'p'), "password is too long"},
  };
  // Numbered names keep the cases apart, so no case can be refused as a duplicate of an earlier
  // one.
  int n = 0;
  for (const Case& k : cases) {
    const std::string name = "user" + std::to_string(n++);
    Status s = c->user_create(kAdminRest, name, k.password, "viewer");
    if (k.error == nullptr) {
      EXPECT_TRUE(s) << name;
      // A new user is appended, so the last element is the one just created.
      EXPECT_TRUE(auth::verify_password(k.password, c->users().back().password_hash));
    } else {
      ASSERT_FALSE(s) << name;
      EXPECT_EQ(s.error().full(), k.error);
      // Index 0 is the newest entry. A refused attempt is audited too, with the same reason the
      // caller receives.
      EXPECT_EQ(entries(*c, "user.create").at(0).detail, fmt::format("{} (viewer) — refused: {}", name, k.error));
    }
  }
  // Of the five cases, the 8-byte, the four-character and the 256-byte passwords are accepted. The
  // two refused ones leave no user behind.
  EXPECT_EQ(c->users().size(), 3u);
}

TEST_F(AccountsTest, CreateTrimsNamesComparesThemExactlyAndChecksTheRoleWord) {
  auto c = with_admin();
  Status capital = c->user_create(kAdminRest, "bob", "password1", "Operator");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().full(), "role must be admin|operator|viewer");
  // Trimming comes before the duplicate check, so the padded name meets the existing alice.
  Status twice = c->user_create(kAdminRest, "  alice ", "password1", "viewer");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().full(), "user 'alice' already exists");
  // Differs from alice only in case and is accepted as a second user. The stored name and the
  // audit detail both carry the trimmed form.
  ASSERT_TRUE(c->user_create(kAdminRest, " Alice ", "password1", "viewer"));
  EXPECT_EQ(c->users().back().name, "Alice");
  EXPECT_EQ(entries(*c, "user.create").at(0).detail, "Alice (viewer)");
  // Only outer blanks are trimmed. The one inside the name remains and breaks the character rule.
  Status invalid = c->user_create(kAdminRest, "bob smith", "password1", "viewer");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().full(), "auth: user name 'bob smith' must be 1..64 of letters, digits, . _ - @");

  // The file holds hashes only, and the history does not see accounts.
  const std::string text = *files::read_all(c->path());
  EXPECT_EQ(text.find("password1"), std::string::npos);
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_EQ(file_users(*c), c->users());
  EXPECT_TRUE(c->config_history().empty());
}

TEST_F(AccountsTest, TheLastAdministratorStaysAndOwnAccountsAreGuardedOnTheWeb) {
  auto c = with_admin();
  Status last = c->user_delete(kAdminRest, "alice");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().full(), "cannot delete the last admin");
  EXPECT_EQ(entries(*c, "user.delete").at(0).detail, "alice — refused: cannot delete the last admin");

  // With a second administrator present, the last-admin rule no longer applies, so the next
  // refusal can only come from the own-account rule.
  ASSERT_TRUE(c->user_create(kAdminRest, "bob", "password1", "admin"));
  Status own = c->user_delete(audit::Actor::web("bob"), "bob");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().full(), "you cannot delete your own account");
  Status lower = c->user_set_role(audit::Actor::web("bob"), "bob", "viewer");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().full(), "you cannot lower your own role");
  // Setting the role bob already has does not lower it, so the web rule lets it through.
  EXPECT_TRUE(c->user_set_role(audit::Actor::web("bob"), "bob", "admin"));
  // Another surface with the same principal is not held to the web's rules.
  ASSERT_TRUE(c->user_set_role(audit::Actor::tcp("bob"), "bob", "operator"));
  // The newest entry is the change made over tcp, which shows that it was carried out and not
  // refused.
  EXPECT_EQ(entries(*c, "user.role").at(0).detail, "bob → operator");
  // No last-admin rule for roles: only the own-account rule.
  ASSERT_TRUE(c->user_set_role(kAdminRest, "alice", "viewer"));
  EXPECT_FALSE(c->user_set_role(kAdminRest, "carol", "viewer"));
  EXPECT_EQ(entries(*c, "user.role").at(0).detail, "carol → viewer — refused: no user 'carol'");

  // Both become administrators again, so that alice can delete bob over the web: it is not her own
  // account, and one administrator remains.
  ASSERT_TRUE(c->user_set_role(kAdminRest, "alice", "admin"));
  ASSERT_TRUE(c->user_set_role(kAdminRest, "bob", "admin"));
  ASSERT_TRUE(c->user_delete(audit::Actor::web("alice"), "bob"));
  EXPECT_EQ(file_users(*c).size(), 1u);
  EXPECT_EQ(entries(*c, "user.delete").at(0).detail, "bob");
}

TEST_F(AccountsTest, ResetSignsTheUserOutAndOwnChangesKeepTheSession) {
  auto c = with_admin();
  ASSERT_TRUE(c->user_create(kAdminRest, "bob", "password1", "operator"));
  // The login checks the password against the account settings passed in, here the live ones.
  auto login = c->access().login(c->config().auth, "bob", "password1", "127.0.0.1");
  ASSERT_TRUE(std::holds_alternative<auth::Login>(login));
  const std::string session = std::get<auth::Login>(login).session_id;

  ASSERT_TRUE(c->user_reset_password(kAdminRest, "bob", "temporary1"));
  // The reset ends a session opened with the old password, so bob has to sign in again with the
  // temporary one.
  EXPECT_FALSE(c->access().session(session));
  EXPECT_TRUE(c->users().back().must_change_password);
  EXPECT_EQ(entries(*c, "user.password_reset").at(0).detail, "bob");

  auto again = c->access().login(c->config().auth, "bob", "temporary1", "127.0.0.1");
  ASSERT_TRUE(std::holds_alternative<auth::Login>(again));
  const auth::Login fresh = std::get<auth::Login>(again);
  // The duty to change the password travels with the new session's principal as well as with the
  // stored user.
  EXPECT_TRUE(fresh.principal.must_change_password);

  Status wrong = c->user_change_password(audit::Actor::web("bob"), "bob", "guess1234", "newpassword");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().full(), "current password is incorrect");
  // The detail names no user, unlike that of a reset, where one actor acts on another account.
  EXPECT_EQ(entries(*c, "auth.password_changed").at(0).detail, "refused: current password is incorrect");

  ASSERT_TRUE(c->user_change_password(audit::Actor::web("bob"), "bob", "temporary1", "newpassword"));
  EXPECT_EQ(entries(*c, "auth.password_changed").at(0).detail, "");
  // The same session id stays valid after the user's own change, and its principal loses the
  // must-change flag without a new sign-in.
  auto still = c->access().session(fresh.session_id);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->must_change_password);
  EXPECT_FALSE(c->users().back().must_change_password);
  EXPECT_TRUE(auth::verify_password("newpassword", file_users(*c).back().password_hash));
}

TEST_F(AccountsTest, AClientSecretIsShownOnceAndStoredAsItsHash) {
  auto c = make(document({1}));
  // The label is padded on purpose: the audit detail quotes it as given, while the stored record
  // holds it trimmed.
  auto refused = c->client_create(kAdminRest, " playout ", "root");
  ASSERT_FALSE(refused);
  const std::string detail = entries(*c, "client.create").at(0).detail;
  // Even a refused creation is logged under a client id, so the test can check only its prefix and
  // what follows it.
  EXPECT_TRUE(detail.starts_with("qc_")) << detail;
  EXPECT_TRUE(detail.ends_with(" ' playout ' (root) — refused: role must be admin|operator|viewer")) << detail;
  EXPECT_TRUE(c->api_clients().empty());

  auto made = c->client_create(kAdminRest, " playout ", "operator");
  ASSERT_TRUE(made);
  // Three characters of prefix and sixteen more make 19.
  EXPECT_EQ(made->id.size(), 19u);
  EXPECT_TRUE(made->secret.starts_with("qs_"));
  ASSERT_EQ(c->api_clients().size(), 1u);
  const config::ApiClientRec rec = c->api_clients()[0];
  EXPECT_EQ(rec.id, made->id);
  EXPECT_EQ(rec.label, "playout");
  EXPECT_FALSE(rec.created.empty());
  // The plain secret is in the returned value only. The record keeps a hash that verifies against
  // it, and the file must not contain the secret itself.
  EXPECT_TRUE(auth::verify_password(made->secret, rec.secret_hash));
  EXPECT_EQ(files::read_all(c->path())->find(made->secret), std::string::npos);
  EXPECT_EQ(entries(*c, "client.create").at(0).detail, fmt::format("{} ' playout ' (operator)", made->id));

  // The token is obtained before the deletion, so the check after it proves that tokens already
  // handed out stop working, not just that new ones are refused.
  auto token = c->access().issue_token(c->config().auth, made->id, made->secret, "127.0.0.1");
  ASSERT_TRUE(std::holds_alternative<auth::Issued>(token));
  ASSERT_TRUE(c->client_delete(kAdminRest, made->id));
  EXPECT_FALSE(c->access().bearer(std::get<auth::Issued>(token).token));
  Status gone = c->client_delete(kAdminRest, made->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().full(), fmt::format("no API client '{}'", made->id));
}

TEST_F(AccountsTest, AFailedFileWriteChangesNeitherFileNorLiveAccounts) {
  auto c = with_admin();
  std::filesystem::remove(c->path());
  std::filesystem::create_directory(c->path());  // a folder where the file goes
  Status s = c->user_create(kAdminRest, "bob", "password1", "viewer");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().full().starts_with("save: ")) << s.error().full();
  // Only alice is left: the live accounts must not run ahead of a file that could not be written.
  EXPECT_EQ(c->users().size(), 1u);
  EXPECT_TRUE(entries(*c, "user.create").at(0).detail.starts_with("bob (viewer) — refused: save: "));
  // Removes the directory put in the file's place. This call deletes a directory only when it is
  // empty.
  std::filesystem::remove(c->path());
}

TEST_F(AccountsTest, AccountChangesDuringSavesAreNeverLost) {
  // Ten threads save the document over and over while ten create, re-role
  // and delete users of their own; after 30 s the file and the live
  // document hold exactly the accounts whose changes were acknowledged.
  auto c = make(document({1}));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Guards the expected map alone. The controller calls are made outside it, so the test does not
  // serialize the operations it wants to race.
  std::mutex mutex;
  std::map<std::string, std::string> expected;  // user → role
  std::atomic<std::uint64_t> saves{0}, changes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // This copy includes the accounts as they were at this moment, and others may change
        // before the save. If the save wrote them back, an acknowledged creation would vanish or a
        // deleted user would return.
        config::Config next = c->config();
        next.channels[0].name = fmt::format("Saver {} {}", t, i % 1000);
        if (c->save_config(kAlice, next)) ++saves;
      }
    });
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // Thread and counter make the name unique, so one thread alone touches a given user and
        // its map updates follow the order of its calls.
        const std::string name = fmt::format("u{}-{}", t, i);
        if (!c->user_create(kAdminRest, name, "password1", "viewer")) continue;
        {
          std::lock_guard lock(mutex);
          expected[name] = "viewer";
        }
        ++changes;
        // The remainder decides the user's fate: u4-0 stays a viewer, u4-1 becomes an operator and
        // u4-2 is deleted. If the second call fails, the map keeps the viewer entry, matching the
        // last acknowledged change.
        if (i % 3 == 1 && c->user_set_role(kAdminRest, name, "operator")) {
          std::lock_guard lock(mutex);
          expected[name] = "operator";
        } else if (i % 3 == 2 && c->user_delete(kAdminRest, name)) {
          std::lock_guard lock(mutex);
          expected.erase(name);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Makes sure that both kinds of work really took place, as the comparison below would also hold
  // if nothing had been saved or created.
  ASSERT_GT(saves.load(), 10u);
  ASSERT_GT(changes.load(), 10u);

  // Compares by name, because the order of users depends on how the threads interleaved.
  auto roles = [](const std::vector<config::UserRec>& users) {
    std::map<std::string, std::string> out;
    for (const auto& u : users) out[u.name] = u.role;
    return out;
  };
  EXPECT_EQ(roles(file_users(*c)), expected);
  EXPECT_EQ(roles(c->users()), expected);
}

// ---- Documents that replace the accounts ----

// Four users and four API clients, hashed once: the first of each is kept
// by the changed documents, the second dropped, the third given another
// role and the fourth another password (secret).
struct Accounts {
  std::vector<config::UserRec> users;
  std::vector<config::ApiClientRec> clients;
  // Serves as the changed password and the changed secret, and also as the hash of the root user.
  std::string other_hash;
};

const Accounts& accounts() {
  // Built on the first call and kept until the program ends, so the hashing is done once and the
  // documents share identical hash strings that can be compared directly.
  static const Accounts made = [] {
    Accounts a;
    for (const char* name : {"alice", "bob", "carol", "dave"}) {
      a.users.push_back({name, auth::hash_password(std::string("password-") + name), "operator", false});
      // The first two letters of the name set the ids apart: al, bo, ca and da.
      const std::string id = std::string("qc_00000000000000") + name[0] + name[1];
      a.clients.push_back({id, name, auth::hash_password("secret-" + id), "operator", "2024-01-01T00:00:00"});
    }
    a.other_hash = auth::hash_password("another password");
    return a;
  }();
  return made;
}

config::Config with_accounts() {
  config::Config d = document({1});
  d.auth.enabled = true;
  d.auth.users = accounts().users;
  // Root is the only administrator here and is not in accounts(), so the sign-in helpers below
  // pass over it.
  d.auth.users.push_back({"root", accounts().other_hash, "admin", false});
  d.auth.api_clients = accounts().clients;
  return d;
}

// The accounts of `d` with the second of each dropped, the third
// re-roled and the fourth with another password or secret.
config::Config changed_accounts(config::Config d) {
  auto& users = d.auth.users;
  auto& clients = d.auth.api_clients;
  // Erasing shifts the rest down: alice, carol, dave, root. Index 1 is therefore carol and index 2
  // dave in the lines that follow, and the clients shift the same way.
  users.erase(users.begin() + 1);
  users[1].role = "viewer";
  users[2].password_hash = accounts().other_hash;
  clients.erase(clients.begin() + 1);
  clients[1].role = "admin";
  clients[2].secret_hash = accounts().other_hash;
  return d;
}

class ReplacedAccountsTest : public AccountsTest {
 protected:
  // Signs in every user and client the live document still has, each from
  // an address of its own (the attempt limits count per address).
  void sign_in(Controller& c) {
    // Forgets earlier results, so an id from a previous call cannot stand in for a sign-in that
    // fails now.
    sessions_.clear();
    tokens_.clear();
    const config::AuthConfig auth = c.config().auth;
    int peer = 0;
    for (const auto& u : accounts().users) {
      auto login = c.access().login(auth, u.name, "password-" + u.name, fmt::format("10.0.0.{}", ++peer));
      if (auto* done = std::get_if<auth::Login>(&login)) sessions_[u.name] = done->session_id;
    }
    for (const auto& client : accounts().clients) {
      auto issued = c.access().issue_token(auth, client.id, "secret-" + client.id, fmt::format("10.0.0.{}", ++peer));
      if (auto* done = std::get_if<auth::Issued>(&issued)) tokens_[client.id] = done->token;
    }
  }
  // Who is still signed in, users then clients, in the accounts' order.
  std::vector<std::string> signed_in(Controller& c) {
    std::vector<std::string> out;
    for (const auto& u : accounts().users) {
      // Indexing adds a default entry for an account that did not sign in, so the lookup goes
      // ahead instead of throwing.
      if (c.access().session(sessions_[u.name])) out.push_back(u.name);
    }
    for (const auto& client : accounts().clients) {
      // Reports the label rather than the id, so a client appears under the same name as its user
      // and a full result lists each name twice.
      if (c.access().bearer(tokens_[client.id])) out.push_back(client.label);
    }
    return out;
  }

  // Sessions are keyed by user name, tokens by client id.
  std::map<std::string, std::string> sessions_, tokens_;
};

TEST_F(ReplacedAccountsTest, ADocumentThatDropsOrChangesAnAccountEndsItsSessionsAndTokensAtOnce) {
  const audit::Actor sync = audit::Actor::sync("http://127.0.0.1:1");
  const std::vector<std::string> everyone = {"alice", "bob", "carol", "dave", "alice", "bob", "carol", "dave"};
  // Alice the user and alice the client. Bob is dropped, carol has another role and dave another
  // password or secret, so all of theirs must end.
  const std::vector<std::string> unchanged = {"alice", "alice"};
  const struct {
    std::string path;
    std::function<bool(Controller&, const config::Config& next)> install;
    std::vector<std::string> still;
  } cases[] = {
      {"backup restore",
       [](Controller& c, const config::Config& next) {
         // The document passes through backup text, as a restore takes it. The final flag is what
         // differs between this row and the next, and accounts are replaced either way.
         return c.restore_backup(kAlice, c.config_store().backup(next).to_pretty(), false).ok();
       },
       unchanged},
      {"backup restore keeping local settings",
       [](Controller& c, const config::Config& next) {
         return c.restore_backup(kAlice, c.config_store().backup(next).to_pretty(), true).ok();
       },
       unchanged},
      {"factory reset", [](Controller& c, const config::Config&) { return c.reset_config(kAlice, false).ok(); }, {}},
      {"factory reset keeping local settings",
       [](Controller& c, const config::Config&) { return c.reset_config(kAlice, true).ok(); },
       {}},
      {"mirrored from the primary",
       [&](Controller& c, const config::Config& next) { return c.apply_synced_config(sync, next).ok(); },
       unchanged},
      {"adopted",
       [](Controller& c, const config::Config& next) {
         c.adopt(next);
         return true;
       },
       unchanged},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    // Each row starts with a new controller and the full set of accounts, so a row is not affected
    // by what an earlier one removed.
    const config::Config live = with_accounts();
    ASSERT_TRUE(live.save(dir_ / "quorvel.json"));
    auto c = make(live);
    sign_in(*c);
    // Without this check, sign-ins that never worked would look like sessions that were ended.
    ASSERT_EQ(signed_in(*c), everyone);

    config::Config next = changed_accounts(live);
    next.watchdog.stall_s = 21.0;  // something besides the accounts
    ASSERT_TRUE(row.install(*c, next));
    EXPECT_EQ(signed_in(*c), row.still);
    // The resets ignore the document they are given, so there are no accounts to compare for them.
    if (!row.still.empty()) {
      EXPECT_EQ(c->users(), next.auth.users);
      EXPECT_EQ(c->api_clients(), next.auth.api_clients);
    }
  }
}

TEST_F(ReplacedAccountsTest, AHistoryRestoreKeepsTheLiveAccounts) {
  config::Config live = with_accounts();
  // The value marks the entry: 21.0 in the one to be restored, 22.0 in the later save.
  live.watchdog.stall_s = 21.0;
  auto c = make(live);
  ASSERT_TRUE(c->save_config(kAlice, live));
  // Taken straight after the first save, while that entry is the newest and so at index 0.
  const std::string before = c->config_history().at(0).id;
  config::Config later = c->config();
  later.watchdog.stall_s = 22.0;
  ASSERT_TRUE(c->save_config(kAlice, later));

  // Account changes after the entry: one user deleted, one re-roled, one
  // with a new password, one client deleted; nothing of it is in history.
  ASSERT_TRUE(c->user_delete(kAdminRest, "bob"));
  ASSERT_TRUE(c->user_set_role(kAdminRest, "carol", "viewer"));
  // Sets the same password again, so sign_in can still derive it, while the user record itself
  // changes through the reset.
  ASSERT_TRUE(c->user_reset_password(kAdminRest, "dave", "password-dave"));
  ASSERT_TRUE(c->client_delete(kAdminRest, accounts().clients[1].id));
  // Two saves gave two entries, and the four account changes added none.
  ASSERT_EQ(c->config_history().size(), 2u);
  const std::vector<config::UserRec> users = c->users();
  const std::vector<config::ApiClientRec> clients = c->api_clients();
  // Signing in after the account changes ties the sessions to the live accounts. They survive the
  // restore only if it leaves those accounts alone.
  sign_in(*c);

  auto restored = c->restore_config(kAlice, before);
  ASSERT_TRUE(restored) << restored.error().full();
  EXPECT_EQ(c->config().watchdog.stall_s, 21.0);
  EXPECT_EQ(c->users(), users);
  EXPECT_EQ(c->api_clients(), clients);
  // The returned document has to show the live accounts too, not those from the time of the entry.
  EXPECT_EQ(restored->auth.users, users);
  EXPECT_EQ(config::Config::load(c->path())->auth.users, users);
  // Bob is missing twice, as user and as client, since both were deleted before the sign-in.
  EXPECT_EQ(signed_in(*c), (std::vector<std::string>{"alice", "carol", "dave", "alice", "carol", "dave"}));
  EXPECT_EQ(entries(*c, "config.restore").at(0).detail, "history entry " + before);

  // After a reset left no users, an entry with access control on makes the
  // first administrator rather than lock everyone out.
  ASSERT_TRUE(c->reset_config(kAlice, false));
  ASSERT_TRUE(c->users().empty());
  auto again = c->restore_config(kAlice, before);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_TRUE(c->config().auth.enabled);
  ASSERT_EQ(c->users().size(), 1u);
  // A new administrator appears, and none of the users from the time of the entry come back.
  EXPECT_EQ(c->users()[0].name, "admin");
  EXPECT_TRUE(c->users()[0].must_change_password);
  EXPECT_TRUE(c->api_clients().empty());
  EXPECT_EQ(entries(*c, "user.bootstrap").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "admin-initial-password.txt"));
  EXPECT_EQ(config::Config::load(c->path())->auth.users, c->users());
}

TEST_F(ReplacedAccountsTest, SignInsRacingRestoresThatRemoveTheAccountEndWithIt) {
  const config::Config live = with_accounts();
  auto c = make(live);
  const std::string with_bob = c->config_store().backup(live).to_pretty();
  const std::string without_bob = c->config_store().backup(changed_accounts(live)).to_pretty();
  // Index 1 is the user that changed_accounts drops, so the second backup lacks him.
  const std::string& bob = accounts().users[1].name;
  // The full principal expected of a working session, compared as a whole at the end.
  const auth::Principal bobs{bob, false, auth::Role::operator_, auth::Kind::session};
  // Atomic because the racing thread and the test's own thread both take numbers from it.
  std::atomic<int> peer{0};
  // A sign-in as the web makes it: the password checked against a copy of
  // the accounts taken when the request began.
  auto sign_in_with = [&](const config::AuthConfig& copy) -> std::optional<std::string> {
    const int n = peer++;  // an address of its own: the attempt limits count per address
    auto login = c->access().login(copy, bob, "password-" + bob, fmt::format("10.1.{}.{}", n / 200, n % 200));
    if (auto* done = std::get_if<auth::Login>(&login)) return done->session_id;
    return std::nullopt;
  };

  // The copy taken before the restore, the session filed after it.
  ASSERT_TRUE(c->restore_backup(kAlice, with_bob, false));
  const config::AuthConfig before = c->config().auth;
  ASSERT_TRUE(c->restore_backup(kAlice, without_bob, false));
  // The password still matches the old copy, but the account is no longer live, so no session may
  // come of it.
  EXPECT_EQ(sign_in_with(before), std::nullopt);

  // Sign-ins one after another while restores remove the account: those
  // done before it, the one under way and those after.
  std::vector<std::string> obtained;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(c->restore_backup(kAlice, with_bob, false));
    std::atomic<int> done{0};
    std::thread racing([&] {
      for (int i = 0; i < 4; ++i) {
        // Copied afresh for each attempt, so some copies hold the account and others, taken after
        // the restore, do not.
        const config::AuthConfig copy = c->config().auth;
        // Only the racing thread adds to the list, and the test reads it after the join, so it
        // needs no lock.
        if (auto id = sign_in_with(copy)) obtained.push_back(*id);
        ++done;
      }
    });
    // Waits for one finished attempt in even rounds and two in odd ones, so the restore falls at
    // different points in the run of four.
    ASSERT_TRUE(test::eventually([&] { return done >= 1 + round % 2; }, 20s));
    ASSERT_TRUE(c->restore_backup(kAlice, without_bob, false));
    racing.join();
  }
  std::printf("%zu of 20 sign-ins obtained a session\n", obtained.size());
  // Each of the five rounds waits for at least one attempt before the account is removed, so at
  // least five sessions are expected. It also keeps the loop below from passing on an empty list.
  ASSERT_GE(obtained.size(), 5u);
  // Covers a session filed while the restore was under way as well as those complete before it.
  for (const auto& id : obtained) EXPECT_EQ(c->access().session(id), std::nullopt);

  // The account back as it was: no session of before comes back with it,
  // and a new sign-in works.
  ASSERT_TRUE(c->restore_backup(kAlice, with_bob, false));
  // Matching account data alone must not revive an old session id.
  for (const auto& id : obtained) EXPECT_EQ(c->access().session(id), std::nullopt);
  const auto fresh = sign_in_with(c->config().auth);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(c->access().session(*fresh), bobs);
}

}  // namespace
}  // namespace quorvel::controller
