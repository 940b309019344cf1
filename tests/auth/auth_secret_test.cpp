/*
 * Tests password hashing, secret comparison, random identifiers and the creation of the first
 * administrator. Python's hashlib is the independent reference: its keys are compared with those
 * from hash_password and are also assembled into hash texts for verify_password, so a mistake
 * shared by both functions would still show. The bootstrap tests work in a temporary folder, where
 * the password file lies beside the configuration, and hold the config, the file, the log and the
 * banner against the one returned password.
 */
#include "auth/auth_secret.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace quorvel::auth {
namespace {

using test::LogCapture;
using test::TempDir;

// The loop variable is unsigned so that bytes from 0x80 up keep two digits: 0xc3 gives "c3", while
// a negative char would be formatted with a minus sign.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// PBKDF2-HMAC-SHA256 as Python's hashlib computes it: one line per request
// (password, salt as hex, iterations, key length), the key in padded base64.
std::vector<std::string> python_pbkdf2(const std::vector<std::tuple<std::string, std::string, int, int>>& requests) {
  // An empty argument would vanish when the shell splits the command line and shift every later
  // group of four, so "-" takes its place and the script turns it back into no bytes.
  const auto word = [](const std::string& hex_text) { return hex_text.empty() ? std::string("-") : hex_text; };
  std::string args;
  for (const auto& [password, salt_hex, iterations, length] : requests) {
    // Passwords travel as hex, so quotes, "$" or spaces in them never reach the shell.
    args += fmt::format(" {} {} {} {}", word(hex(password)), word(salt_hex), iterations, length);
  }
  int code = -1;
  const std::string out = test::run(
      "/usr/bin/python3 -c 'import base64, hashlib, sys\n"
      "a = sys.argv[1:]\n"
      "h = lambda x: b\"\" if x == \"-\" else bytes.fromhex(x)\n"
      "for i in range(0, len(a), 4):\n"
      "    k = hashlib.pbkdf2_hmac(\"sha256\", h(a[i]), h(a[i + 1]), int(a[i + 2]), int(a[i + 3]))\n"
      "    print(base64.b64encode(k).decode())'" +
          args,
      &code);
  // A failed run is reported here but does not stop the caller, which therefore has to check the
  // number of lines before indexing them.
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Base64 has no "$", so the separators are unambiguous. An empty field in the middle is kept, but
// getline yields nothing after a final "$".
std::vector<std::string> fields_of(const std::string& hash) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(hash);
  while (std::getline(in, field, '$')) out.push_back(field);
  return out;
}

TEST(PasswordHash, FollowsTheTemplateAndMatchesPython) {
  // Covers the empty password, bytes beyond ASCII, and one that contains the "$" used as field
  // separator in the hash text.
  const std::vector<std::string> passwords = {"correct horse battery staple", "", "pässwörd ✓", "a$b:c"};
  std::vector<std::string> hashes;
  std::vector<std::tuple<std::string, std::string, int, int>> requests;
  const std::regex form(R"(pbkdf2-sha256\$100000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)");
  for (const auto& password : passwords) {
    hashes.push_back(hash_password(password));
    const std::string& h = hashes.back();
    // 13 for the scheme name, 6 for the count, 24 for the salt, 44 for the key and 3 separators
    // make 90.
    EXPECT_EQ(h.size(), 90u) << h;
    EXPECT_TRUE(std::regex_match(h, form)) << h;
    const auto f = fields_of(h);
    ASSERT_EQ(f.size(), 4u);
    const auto salt = base64::decode(f[2]);
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 16u);
    // The salt is random, so it is read back out of the fresh hash and handed to Python, which
    // must then arrive at the same key.
    requests.emplace_back(password, hex(std::string_view(reinterpret_cast<const char*>(salt->data()), salt->size())),
                          100000, 32);
  }
  const auto reference = python_pbkdf2(requests);
  // Stops here on a short answer, since the loop below indexes both lists by the same position.
  ASSERT_EQ(reference.size(), passwords.size());
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    EXPECT_EQ(fields_of(hashes[i])[3], reference[i]) << passwords[i];
    EXPECT_TRUE(verify_password(passwords[i], hashes[i])) << passwords[i];
  }
}

// The texts differ because each carries its own salt, and both verify because the salt is taken
// from the text and not from the password.
TEST(PasswordHash, AFreshSaltEveryTime) {
  const std::string a = hash_password("same"), b = hash_password("same");
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_password("same", a));
  EXPECT_TRUE(verify_password("same", b));
  EXPECT_FALSE(verify_password("Same", a));
}

TEST(SharedSecret, OnlyTheSameBytesMatch) {
  // The fields are std::string so that zero bytes count: "a\0b" and "a\0c" differ only after the
  // zero, where a C string comparison would already have stopped and called them equal. The
  // shorter "trove" must not pass as a prefix either.
  const struct {
    std::string given, expected;
    bool same;
  } cases[] = {
      {"trovek", "trovek", true},
      {"", "", true},
      {"trovek", "Trovek", false},
      {"trove", "trovek", false},
      {"trovek ", "trovek", false},
      {"", "trovek", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string(1000, 'x'), std::string(1000, 'x'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_secret(c.given, c.expected), c.same) << "'" << c.given << "' '" << c.expected << "'";
  }
}

TEST(PasswordVerify, HashTextsMadeByPython) {
  // (password, salt hex, iterations, key length) for Python; then how the
  // text is assembled and what verification must answer.
  const std::string salt16 = "00112233445566778899aabbccddeeff";
  const std::string salt10 = "0a0b0c0d0e0f10111213";
  // The rows below pick these keys by position, made[0] to made[6], so a new request belongs at
  // the end.
  const auto made = python_pbkdf2({
      {"secret", salt16, 1000, 32},
      {"secret", salt16, 999, 32},
      {"secret", salt10, 1000, 32},
      {"", salt16, 1000, 32},
      {"secret", salt16, 1000, 31},
      {"secret", salt16, 1000, 33},
      {"secret", "", 1000, 32},
  });
  ASSERT_EQ(made.size(), 7u);
  const auto b64 = [](const std::string& hex_text) {
    std::vector<std::uint8_t> bytes;
    // Takes two digits at a time, so the text must have an even length.
    for (std::size_t i = 0; i < hex_text.size(); i += 2) bytes.push_back(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    return base64::encode(bytes);
  };
  const std::string s16 = b64(salt16), s10 = b64(salt10);
  // The refused rows for 999 iterations and for 31 and 33 bytes carry the key Python really
  // derives for them, so the refusal comes from the limit and not from a wrong key. A leading "+"
  // in the count and extra fields after the key are accepted.
  const struct {
    std::string text;
    std::string password;
    bool verifies;
  } cases[] = {
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[0], "secret", true},
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[0], "secret ", false},
      {"pbkdf2-sha256$+1000$" + s16 + "$" + made[0], "secret", true},
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[0] + "$trailing$fields", "secret", true},
      {"pbkdf2-sha256$999$" + s16 + "$" + made[1], "secret", false},  // below the floor
      {"pbkdf2-sha256$1000$" + s10 + "$" + made[2], "secret", true},  // any salt length
      {"pbkdf2-sha256$1000$$" + made[6], "secret", true},
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[3], "", true},  // the empty password
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[3], "x", false},
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[4], "secret", false},  // 31-byte key
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[5], "secret", false},  // 33-byte key
      {"PBKDF2-SHA256$1000$" + s16 + "$" + made[0], "secret", false},
      {"pbkdf2-sha256$1000$" + s16, "secret", false},  // no fourth field
      {"pbkdf2-sha256$1000$" + s16 + "$" + made[0].substr(0, 43), "secret", false},  // padding missing
      {"pbkdf2-sha256$1000$" + s16 + "$ " + made[0], "secret", false},
      {"pbkdf2-sha256$1e3$" + s16 + "$" + made[0], "secret", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_password(c.password, c.text), c.verifies) << c.text;
}

TEST(PasswordVerify, IterationBounds) {
  // A well-formed salt and key, so that only the iteration count decides whether the text is read.
  const std::string rest = "$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // An empty optional means the text is refused. Both ends are inclusive: 1000 and 10000000 are
  // read, 999 and 10000001 are not. 4294967296 is 2^32, one more than the 32-bit field can hold.
  // One "+" is allowed, but no spaces, sign pairs or hex.
  const struct {
    const char* iterations;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {"999", {}},        {"1000", 1000u},          {"+1000", 1000u},      {"10000000", 10000000u},
      {"10000001", {}},   {"4294967296", {}},       {"-1000", {}},         {"++1000", {}},
      {"", {}},           {" 1000", {}},            {"1000 ", {}},         {"0x3e8", {}},
  };
  for (const auto& c : cases) {
    const auto h = read_hash(std::string("pbkdf2-sha256$") + c.iterations + rest);
    // Folds a refused text and a read one into a single optional, so one comparison covers both
    // outcomes.
    EXPECT_EQ(h ? std::optional(h->iterations) : std::nullopt, c.read) << '"' << c.iterations << '"';
  }
  EXPECT_FALSE(verify_password("x", "pbkdf2-sha256$10000001" + rest));
}

TEST(PasswordVerify, TheStandInHashCostsWhatARealOneCosts) {
  const auto dummy = read_hash(kDummyHash);
  ASSERT_TRUE(dummy);
  EXPECT_EQ(dummy->iterations, kIterations);
  EXPECT_EQ(dummy->salt.size(), kSaltBytes);
  EXPECT_EQ(dummy->key.size(), kKeyBytes);
  EXPECT_FALSE(verify_password("", kDummyHash));
}

TEST(RandomIdentifiers, Forms) {
  // regex_match must cover the whole string, so a longer identifier or stray padding fails too.
  const std::regex id_form("[A-Za-z0-9_-]{43}");
  const std::regex client_form("qc_[0-9a-f]{16}");
  const std::regex secret_form("qs_[A-Za-z0-9_-]{43}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = random_id(), client = client_id(), secret = client_secret();
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    EXPECT_TRUE(std::regex_match(client, client_form)) << client;
    EXPECT_TRUE(std::regex_match(secret, secret_form)) << secret;
    seen.insert(id);
    seen.insert(client);
    seen.insert(secret);
  }
  // Three identifiers in each of 50 rounds make 150; a single repeat would leave the set smaller.
  EXPECT_EQ(seen.size(), 150u);
}

TEST(OneTimePassword, LettersFromTheAlphabet) {
  EXPECT_EQ(kPasswordLetters.size(), 55u);
  for (char banned : std::string("IOilo01")) EXPECT_EQ(kPasswordLetters.find(banned), std::string::npos);
  // Each byte picks the letter at its remainder by 55. The multiples 0 to 220 all give "A", 54
  // gives the last letter "9", 255 leaves 35 for "n", and 24 is the first small letter, "a".
  // Reordering the alphabet breaks this row.
  EXPECT_EQ(password_from({0, 55, 110, 165, 220, 54, 255, 24}), "AAAAA9na");
  for (int i = 0; i < 20; ++i) {
    const std::string p = random_password();
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(p.find_first_not_of(kPasswordLetters), std::string::npos) << p;
  }
}

// GoogleTest builds a new fixture object for each test, so every test has its own dir_ and no
// password file carries over.
class BootstrapAdminTest : public ::testing::Test {
 protected:
  config::Config access_on() const {
    config::Config c;
    c.auth.enabled = true;
    return c;
  }
  std::string config_path() const { return dir_ / "quorvel.json"; }
  std::string password_path() const { return dir_ / "admin-initial-password.txt"; }
  static unsigned mode_of(const std::string& path) {
    // Zeroed first, so that a missing file gives mode 0 and fails the comparison with 0600. The
    // mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
    // bits.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  TempDir dir_;
};

TEST_F(BootstrapAdminTest, CreatesTheFirstAdministrator) {
  auto config = access_on();
  LogCapture log;
  testing::internal::CaptureStderr();
  const auto password = bootstrap_admin(config, config_path());
  // The capture ends before the first ASSERT, which would otherwise leave the test with standard
  // error still redirected.
  const std::string banner = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 20u);
  EXPECT_EQ(password->find_first_not_of(kPasswordLetters), std::string::npos);

  ASSERT_EQ(config.auth.users.size(), 1u);
  const auto& admin = config.auth.users[0];
  EXPECT_EQ(admin.name, "admin");
  EXPECT_EQ(admin.role, "admin");
  EXPECT_TRUE(admin.must_change_password);
  // The config holds only the hash, so the returned password is checked through it.
  EXPECT_TRUE(verify_password(*password, admin.password_hash));

  EXPECT_EQ(files::read_all(password_path()).value(), "admin\n" + *password + "\n");
  EXPECT_EQ(mode_of(password_path()), 0600u);

  // Compares the complete list, so an additional log line fails as well.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning auth: no users — created 'admin' with a one-time password, written to " +
                             password_path() + " (delete it after the first login)"});
  EXPECT_EQ(log.text().find(*password), std::string::npos);
  // Standard error is no terminal here: the banner points at the file.
  EXPECT_EQ(banner, first_login_banner(*password, password_path(), false));
  EXPECT_EQ(banner.find(*password), std::string::npos);
}

TEST(FirstLoginBanner, ThePasswordOrTheFileThatHoldsIt) {
  // The last argument chooses what is shown: true prints the password and leaves the path out,
  // false prints the path and leaves the password out.
  EXPECT_EQ(first_login_banner("Abc23", "/var/lib/quorvel/admin-initial-password.txt", true),
            "\n==== quorvel first login ====\n  user:     admin\n  password: Abc23\n"
            "  (change it at the first login)\n=============================\n");
  EXPECT_EQ(first_login_banner("Abc23", "/var/lib/quorvel/admin-initial-password.txt", false),
            "\n==== quorvel first login ====\n  user:     admin\n"
            "  password: in /var/lib/quorvel/admin-initial-password.txt\n"
            "  (change it at the first login)\n=============================\n");
}

TEST_F(BootstrapAdminTest, AnEarlierFileIsReplacedAndMadePrivate) {
  // Starts from old content with mode 0644. A write that reused the existing file's permissions
  // would leave the new password readable by others.
  ASSERT_TRUE(files::write_atomic(password_path(), "admin\nold\n"));
  ::chmod(password_path().c_str(), 0644);
  auto config = access_on();
  testing::internal::CaptureStderr();
  const auto password = bootstrap_admin(config, config_path());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(password);
  EXPECT_EQ(files::read_all(password_path()).value(), "admin\n" + *password + "\n");
  EXPECT_EQ(mode_of(password_path()), 0600u);
}

TEST_F(BootstrapAdminTest, NothingWithAccessOffOrWithUsers) {
  config::Config off;
  EXPECT_EQ(bootstrap_admin(off, config_path()), std::nullopt);
  EXPECT_TRUE(off.auth.users.empty());

  auto with_user = access_on();
  // A mere viewer is enough to hold the bootstrap back; it does not look for an administrator.
  with_user.auth.users.push_back(config::UserRec{"ops", hash_password("x"), "viewer", false});
  // A full copy, so that any change to the config shows, not just an added user.
  const auto before = with_user;
  EXPECT_EQ(bootstrap_admin(with_user, config_path()), std::nullopt);
  EXPECT_EQ(with_user, before);
  EXPECT_FALSE(std::filesystem::exists(password_path()));
}

TEST_F(BootstrapAdminTest, APathWithoutAFolderWritesToTheCurrentFolder) {
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole process. It is put back before the assertions, since
  // an early return would leave later tests running in the temporary folder.
  std::filesystem::current_path(dir_.path());
  auto config = access_on();
  testing::internal::CaptureStderr();
  const auto password = bootstrap_admin(config, "quorvel.json");
  testing::internal::GetCapturedStderr();
  std::filesystem::current_path(previous);
  ASSERT_TRUE(password);
  EXPECT_EQ(files::read_all(password_path()).value(), "admin\n" + *password + "\n");
}

TEST_F(BootstrapAdminTest, AnUnwritableFileStillCreatesTheAdministrator) {
  auto config = access_on();
  // The folder does not exist, so writing the password file beside this path must fail.
  const std::string missing = dir_ / "no-such-folder/quorvel.json";
  LogCapture log;
  testing::internal::CaptureStderr();
  const auto password = bootstrap_admin(config, missing);
  const std::string banner = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(password);
  // The failed write does not undo the account: the user is in the config and the password is
  // still returned.
  EXPECT_EQ(config.auth.users.size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning auth: no users — created 'admin' with a one-time password (could not write " +
                             dir_ / "no-such-folder/admin-initial-password.txt" + ": No such file or directory)"});
  EXPECT_EQ(log.text().find(*password), std::string::npos);
  // The banner is then the only place that holds it.
  EXPECT_EQ(banner, first_login_banner(*password, "", true));
}

// The first sign-in waits while the bootstrap's administrator is still to
// change its password and its file lies beside the configuration.
TEST_F(BootstrapAdminTest, TheFirstLoginIsPendingUntilAdminHasItsOwnPassword) {
  auto made = access_on();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(bootstrap_admin(made, config_path()));
  testing::internal::GetCapturedStderr();
  // This must hold first: each check below changes one thing from this state, so its false answer
  // can be traced to that change.
  EXPECT_TRUE(first_login_pending(made, config_path()));

  struct Case {
    const char* what;
    std::function<void(config::Config&)> edit;
  };
  for (const Case& c : std::vector<Case>{
           {"access off", [](config::Config& d) { d.auth.enabled = false; }},
           {"password changed", [](config::Config& d) { d.auth.users[0].must_change_password = false; }},
           {"another name", [](config::Config& d) { d.auth.users[0].name = "ops"; }},
           {"not an administrator", [](config::Config& d) { d.auth.users[0].role = "operator"; }},
       }) {
    // A new copy for each case keeps the edits from adding up.
    config::Config d = made;
    c.edit(d);
    EXPECT_FALSE(first_login_pending(d, config_path())) << c.what;
  }
  // Another configuration's folder, a link, a folder, or no file at all.
  EXPECT_FALSE(first_login_pending(made, dir_ / "elsewhere/quorvel.json"));
  // From here the config stays as it was and only the file changes.
  const std::string kept = dir_ / "kept.txt";
  std::filesystem::rename(password_path(), kept);
  EXPECT_FALSE(first_login_pending(made, config_path()));
  // The link leads to the genuine password file, so a check that followed links would wrongly
  // answer true.
  std::filesystem::create_symlink(kept, password_path());
  EXPECT_FALSE(first_login_pending(made, config_path()));
  // Removes the link itself and not the file it leads to, which frees the name for the folder.
  std::filesystem::remove(password_path());
  std::filesystem::create_directory(password_path());
  EXPECT_FALSE(first_login_pending(made, config_path()));
}

}  // namespace
}  // namespace quorvel::auth
